-- MariaDB databases and database users of hosting accounts.
CREATE TABLE IF NOT EXISTS mariadb_dbs (
  id         uuid PRIMARY KEY,
  account_id uuid NOT NULL REFERENCES hosting_accounts (id),
  db_name    text NOT NULL
);
CREATE INDEX IF NOT EXISTS mariadb_dbs_account_id_idx ON mariadb_dbs (account_id);

CREATE TABLE IF NOT EXISTS mariadb_db_users (
  id                 uuid PRIMARY KEY,
  account_id         uuid NOT NULL REFERENCES hosting_accounts (id),
  db_username        text NOT NULL,
  -- The password sealed with the master key.
  encrypted_password bytea NOT NULL
);
CREATE INDEX IF NOT EXISTS mariadb_db_users_account_id_idx ON mariadb_db_users (account_id);

-- The client hosts a database user may connect from: one MariaDB account each.
CREATE TABLE IF NOT EXISTS mariadb_db_user_hosts (
  id         uuid PRIMARY KEY,
  account_id uuid NOT NULL REFERENCES hosting_accounts (id),
  user_id    uuid NOT NULL REFERENCES mariadb_db_users (id) ON DELETE CASCADE,
  host       text NOT NULL,
  UNIQUE (user_id, host)
);
