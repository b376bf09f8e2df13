-- MariaDB databases and database users of hosting accounts. Names are unique across all
-- accounts: they are the names on the host's MariaDB server, which no prefix separates.
-- pending: what the row waits for from the host's helper (NULL: nothing, the database is made):
--   'create': the creation was sent and its answer never came (the call timed out, its
--     connection broke): the database may exist. The creation is sent again, by the same request
--     repeated or by the scheduler's settlement once the call is surely over, until the helper
--     makes the database or finds it made;
--   'created': the settlement found it made: the database is the account's, and the same
--     request repeated is answered as made;
--   'drop': a creation that could not be recorded is taken back: the database is dropped
--     again until the helper has dropped it, and then the row goes.
-- Only the rows of made databases (NULL, 'created') count toward the package's limit.
-- pending_since: when the row began to wait.
CREATE TABLE IF NOT EXISTS mariadb_dbs (
  id            uuid PRIMARY KEY,
  account_id    uuid NOT NULL REFERENCES hosting_accounts (id),
  db_name       text NOT NULL UNIQUE,
  created_at    timestamptz NOT NULL DEFAULT now(),
  pending       text CHECK (pending IN ('create', 'created', 'drop')),
  pending_since timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS mariadb_dbs_account_id_idx ON mariadb_dbs (account_id, created_at);
-- The rows the settlement takes up, oldest first.
CREATE INDEX IF NOT EXISTS mariadb_dbs_pending_idx ON mariadb_dbs (pending_since) WHERE pending IN ('create', 'drop');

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
