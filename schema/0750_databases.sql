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
