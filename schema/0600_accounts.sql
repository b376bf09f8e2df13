-- Hosting accounts: one per hosting user, on the panel's own host (host_id NULL) or on an
-- enrolled host.
CREATE TABLE IF NOT EXISTS hosting_accounts (
  id              uuid PRIMARY KEY,
  user_id         uuid REFERENCES users (id),
  package_id      uuid,
  os_username     text,
  os_uid          integer,
  home_dir        text,
  status          text NOT NULL DEFAULT 'active',
  suspended_until timestamptz,
  host_id         uuid REFERENCES hosts (id)
);
-- The suspension gate and every ownership check look accounts up by their owner.
CREATE INDEX IF NOT EXISTS hosting_accounts_user_id_idx ON hosting_accounts (user_id);
