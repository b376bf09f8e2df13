-- The enrolled hosts: the panel's own host is implicit (accounts with no host); every
-- further host runs a privileged helper reached over TLS with client certificates.
CREATE TABLE IF NOT EXISTS hosts (
  id       uuid PRIMARY KEY,
  hostname text NOT NULL,
  address  text NOT NULL,
  status   text NOT NULL DEFAULT 'pending'
);
