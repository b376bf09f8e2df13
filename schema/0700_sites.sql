-- Sites of hosting accounts.
CREATE TABLE IF NOT EXISTS sites (
  id            uuid PRIMARY KEY,
  account_id    uuid NOT NULL REFERENCES hosting_accounts (id),
  slug          text NOT NULL,
  app_type      text NOT NULL,
  php_version   text,
  document_root text NOT NULL,
  status        text NOT NULL
);
CREATE INDEX IF NOT EXISTS sites_account_id_idx ON sites (account_id);
