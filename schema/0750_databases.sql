-- MariaDB databases and database users of hosting accounts. Names are unique across all
-- accounts: they are the names on the host's MariaDB server, which no prefix separates.
-- unconfirmed: the database was asked of the host's helper, whose answer never came (the call
-- timed out, its connection broke): the database may exist. The row records it until the same
-- creation is sent again (and confirmed, or found made) or the database is deleted.
CREATE TABLE IF NOT EXISTS mariadb_dbs (
  id          uuid PRIMARY KEY,
  account_id  uuid NOT NULL REFERENCES hosting_accounts (id),
  db_name     text NOT NULL UNIQUE,
  created_at  timestamptz NOT NULL DEFAULT now(),
  unconfirmed boolean NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS mariadb_dbs_account_id_idx ON mariadb_dbs (account_id, created_at);

CREATE TABLE IF NOT EXISTS mariadb_db_users (
  id                 uuid PRIMARY KEY,
  account_id         uuid NOT NULL REFERENCES hosting_accounts (id),
  db_username        text NOT NULL UNIQUE,
  -- The password sealed with the master key.
  encrypted_password bytea NOT NULL,
  created_at         timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS mariadb_db_users_account_id_idx ON mariadb_db_users (account_id, created_at);

-- The client hosts a database user may connect from: one MariaDB account each.
CREATE TABLE IF NOT EXISTS mariadb_db_user_hosts (
  id         uuid PRIMARY KEY,
  account_id uuid NOT NULL REFERENCES hosting_accounts (id),
  user_id    uuid NOT NULL REFERENCES mariadb_db_users (id) ON DELETE CASCADE,
  host       text NOT NULL,
  UNIQUE (user_id, host)
);
-- Whether another user still needs a host's firewall opening.
CREATE INDEX IF NOT EXISTS mariadb_db_user_hosts_host_idx ON mariadb_db_user_hosts (host);

-- The privileges (SQL keywords, in the order they were asked for) a database user holds on a
-- database, applied at every client host of the user.
CREATE TABLE IF NOT EXISTS mariadb_db_grants (
  id         uuid PRIMARY KEY,
  account_id uuid NOT NULL REFERENCES hosting_accounts (id),
  db_id      uuid NOT NULL REFERENCES mariadb_dbs (id) ON DELETE CASCADE,
  user_id    uuid NOT NULL REFERENCES mariadb_db_users (id) ON DELETE CASCADE,
  privileges text[] NOT NULL,
  UNIQUE (db_id, user_id)
);
CREATE INDEX IF NOT EXISTS mariadb_db_grants_user_id_idx ON mariadb_db_grants (user_id);
