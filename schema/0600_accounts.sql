-- Packages: named sets of resource limits; every hosting account names one.
CREATE TABLE IF NOT EXISTS packages (
  id                   uuid PRIMARY KEY,
  name                 text NOT NULL UNIQUE,
  disk_bytes           bigint NOT NULL,
  inode_count          bigint NOT NULL,
  cpu_shares           integer NOT NULL,
  memory_max_bytes     bigint NOT NULL,
  max_sites            integer NOT NULL,
  max_dbs              integer NOT NULL,
  -- The first element is the PHP version of a new account's first site.
  allowed_php_versions text[] NOT NULL,
  backup_schedule      text NOT NULL
);

-- Hosting accounts: one per hosting user, on the panel's own host (host_id NULL) or on an
-- enrolled host. The row stays after the account is terminated; its user name and uid are not
-- handed out again.
CREATE TABLE IF NOT EXISTS hosting_accounts (
  id                   uuid PRIMARY KEY,
  user_id              uuid UNIQUE REFERENCES users (id),
  package_id           uuid REFERENCES packages (id) ON DELETE RESTRICT,
  os_username          text UNIQUE,
  os_uid               integer UNIQUE CHECK (os_uid >= 9000),
  home_dir             text,
  status               text NOT NULL DEFAULT 'active'
                       CHECK (status IN ('provisioning', 'active', 'suspended', 'terminating', 'terminated')),
  host_id              uuid REFERENCES hosts (id),
  suspend_reason       text,
  suspended_at         timestamptz,
  -- A soft suspension (resource limit) until then.
  suspended_until      timestamptz,
  over_quota_action    text NOT NULL DEFAULT 'webhook_only' CHECK (over_quota_action IN ('webhook_only', 'soft_suspend')),
  -- Per-account limits that replace the package's when set.
  disk_bytes_override  bigint,
  inode_count_override bigint,
  jail_state           text NOT NULL DEFAULT 'pending' CHECK (jail_state IN ('pending', 'ready', 'failed', 'disabled')),
  jail_provisioned_at  timestamptz,
  jail_node_enabled    boolean NOT NULL DEFAULT false,
  updated_at           timestamptz NOT NULL DEFAULT now()
);
