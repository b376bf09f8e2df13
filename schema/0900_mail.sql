-- Mail domains of hosting accounts, kept on the mail server.
CREATE TABLE IF NOT EXISTS mail_domains (
  id               uuid PRIMARY KEY,
  account_id       uuid NOT NULL REFERENCES hosting_accounts (id),
  domain           text NOT NULL,
  default_quota_mb integer NOT NULL,
  max_mailboxes    integer NOT NULL,
  active           boolean NOT NULL DEFAULT true
);
CREATE INDEX IF NOT EXISTS mail_domains_account_id_idx ON mail_domains (account_id);
