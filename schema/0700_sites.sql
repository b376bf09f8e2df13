-- Sites of hosting accounts, the names they serve and their web rules. Every row that
-- belongs to a site goes with it.
CREATE TABLE IF NOT EXISTS sites (
  id                uuid PRIMARY KEY,
  account_id        uuid NOT NULL REFERENCES hosting_accounts (id),
  slug              text NOT NULL,
  app_type          text NOT NULL,
  php_version       text,
  document_root     text NOT NULL,
  status            text NOT NULL,
  -- How a Node or Python site is launched.
  runtime_version   text,
  app_startup       text,
  app_server        text,
  app_status        text NOT NULL DEFAULT 'none',
  app_port          integer,
  autoindex         boolean NOT NULL DEFAULT false,
  -- The ACME certificate authority of the site: 'lets_encrypt' or 'zerossl'.
  acme_provider     text NOT NULL DEFAULT 'lets_encrypt',
  -- Deployment from Git. The remote's user information is never in the URL: it is kept in
  -- git_remote_credentials, sealed with the master key (NULL for a remote without any).
  git_remote_url    text,
  git_remote_credentials bytea,
  deploy_branch     text,
  deploy_post_hook  text,
  last_deployed_sha text,
  last_deployed_at  timestamptz,
  -- WordPress, written by the install job when it finishes.
  wordpress_installed_at timestamptz,
  wordpress_version      text,
  created_at        timestamptz NOT NULL DEFAULT now(),
  UNIQUE (account_id, slug)
);
-- Two application sites never share a loopback port; allocation relies on this key.
CREATE UNIQUE INDEX IF NOT EXISTS sites_app_port_key ON sites (app_port) WHERE app_port IS NOT NULL;

-- Names attached to a site after their DNS ownership proof. nginx matches names without
-- regard to case, so one name belongs to one site whatever its spelling.
CREATE TABLE IF NOT EXISTS domains (
  id          uuid PRIMARY KEY,
  site_id     uuid NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  domain      text NOT NULL,
  is_primary  boolean NOT NULL DEFAULT false,
  verified_at timestamptz,
  created_at  timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX IF NOT EXISTS domains_domain_key ON domains (lower(domain));
CREATE INDEX IF NOT EXISTS domains_site_id_idx ON domains (site_id, created_at);

-- Pending DNS ownership proofs, one per site and name.
CREATE TABLE IF NOT EXISTS domain_verifications (
  id             uuid PRIMARY KEY,
  site_id        uuid NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  domain         text NOT NULL,
  expected_token text NOT NULL,
  expires_at     timestamptz NOT NULL,
  UNIQUE (site_id, domain)
);

-- Redirects: one extra port-80 server block per source name.
CREATE TABLE IF NOT EXISTS site_redirects (
  id            uuid PRIMARY KEY,
  site_id       uuid NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  source_domain text NOT NULL,
  target_url    text NOT NULL,
  kind          text NOT NULL,
  created_at    timestamptz NOT NULL DEFAULT now()
);
-- nginx takes the first server block of a name: a name is redirected by one site only.
CREATE UNIQUE INDEX IF NOT EXISTS site_redirects_source_domain_key ON site_redirects (lower(source_domain));
CREATE INDEX IF NOT EXISTS site_redirects_site_id_idx ON site_redirects (site_id, created_at);

-- Custom error pages, one per site and status code.
CREATE TABLE IF NOT EXISTS site_error_pages (
  site_id   uuid NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  http_code integer NOT NULL,
  page_path text NOT NULL,
  PRIMARY KEY (site_id, http_code)
);

-- Locations behind HTTP basic authentication, one user each.
CREATE TABLE IF NOT EXISTS site_protected_dirs (
  id            uuid PRIMARY KEY,
  site_id       uuid NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  location      text NOT NULL,
  username      text NOT NULL,
  password_hash text NOT NULL,
  realm         text NOT NULL,
  UNIQUE (site_id, location)
);

-- Referer checks on a site's files, at most one setting per site.
CREATE TABLE IF NOT EXISTS site_hotlink_protection (
  site_id         uuid PRIMARY KEY REFERENCES sites (id) ON DELETE CASCADE,
  enabled         boolean NOT NULL,
  allowed_domains text[] NOT NULL DEFAULT '{}',
  file_extensions text[] NOT NULL DEFAULT '{}'
);

-- Ordered allow and deny rules on client addresses; the first match decides.
CREATE TABLE IF NOT EXISTS site_ip_rules (
  id         uuid PRIMARY KEY,
  site_id    uuid NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  action     text NOT NULL,
  cidr       text NOT NULL,
  note       text NOT NULL DEFAULT '',
  sort_order integer NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (site_id, action, cidr)
);

-- The deploy token of a site, one per site: only the SHA-256 digest of the token's text is
-- kept. A new token replaces the digest and counts one more rotation.
CREATE TABLE IF NOT EXISTS site_deploy_tokens (
  site_id           uuid PRIMARY KEY REFERENCES sites (id) ON DELETE CASCADE,
  token_hash_sha256 bytea NOT NULL CHECK (octet_length(token_hash_sha256) = 32),
  created_at        timestamptz NOT NULL,
  last_used_at      timestamptz,
  rotation_count    integer NOT NULL DEFAULT 0
);

-- The environment variables of a Node or Python application: the value is the lower-case
-- hexadecimal of the value sealed with the master key. The set of a site is replaced whole.
CREATE TABLE IF NOT EXISTS site_app_env (
  id      uuid PRIMARY KEY,
  site_id uuid NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  key     text NOT NULL,
  value   text NOT NULL,
  UNIQUE (site_id, key)
);
