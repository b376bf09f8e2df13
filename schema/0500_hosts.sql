-- What the host router reads: the enrolled hosts and the host of each hosting account.
-- Both tables belong to other parts of the daemon (hosts: host administration; hosting_accounts:
-- the account jobs); only the columns the router reads are created here, and only when the
-- tables do not exist yet.
CREATE TABLE IF NOT EXISTS hosts (
  id       uuid PRIMARY KEY,
  hostname text NOT NULL,
  address  text NOT NULL,
  status   text NOT NULL DEFAULT 'pending'
);

CREATE TABLE IF NOT EXISTS hosting_accounts (
  id      uuid PRIMARY KEY,
  host_id uuid REFERENCES hosts (id)
);
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS host_id uuid REFERENCES hosts (id);
