-- DNS zones kept by the panel. A zone without an account (the platform's own) belongs to
-- no user.
CREATE TABLE IF NOT EXISTS dns_zones (
  id         uuid PRIMARY KEY,
  name       text NOT NULL,
  account_id uuid REFERENCES hosting_accounts (id)
);
CREATE INDEX IF NOT EXISTS dns_zones_account_id_idx ON dns_zones (account_id);
