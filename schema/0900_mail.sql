-- Mail domains of hosting accounts, kept on the mail server of the account's host.
--
-- A name is one account's mail domain, whatever its case: the mail-domain job inserts with
-- ON CONFLICT on lower(domain) and finds the row by it. The job writes id, account_id,
-- host_id and domain; default_quota_mb and max_mailboxes start as the values the mail server
-- is given for a new domain (1024 MB, 100 mailboxes) and are changed by the domain settings.
CREATE TABLE IF NOT EXISTS mail_domains (
  id               uuid PRIMARY KEY,
  account_id       uuid NOT NULL REFERENCES hosting_accounts (id),
  host_id          uuid REFERENCES hosts (id),
  domain           text NOT NULL,
  default_quota_mb integer NOT NULL DEFAULT 1024,
  max_mailboxes    integer NOT NULL DEFAULT 100,
  active           boolean NOT NULL DEFAULT true
);
CREATE UNIQUE INDEX IF NOT EXISTS mail_domains_domain_key ON mail_domains (lower(domain));
CREATE INDEX IF NOT EXISTS mail_domains_account_id_idx ON mail_domains (account_id);

-- Mailboxes: inserted by the mailbox creation job, deleted by the mailbox deletion job; the
-- routes change quota_mb and display_name (the panel's record only).
CREATE TABLE IF NOT EXISTS mailboxes (
  id           uuid PRIMARY KEY,
  account_id   uuid NOT NULL REFERENCES hosting_accounts (id),
  domain_id    uuid NOT NULL REFERENCES mail_domains (id),
  local_part   text NOT NULL,
  display_name text,
  quota_mb     integer NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT mailboxes_domain_local_part_key UNIQUE (domain_id, local_part)
);
CREATE INDEX IF NOT EXISTS mailboxes_account_created_idx ON mailboxes (account_id, created_at DESC);

-- Aliases, forwarders and catch-alls of mail domains: upserted by the alias creation job on
-- (domain_id, address), deleted by the alias deletion job. mailcow_id is the alias's id on
-- the mail server; goto holds the targets as written (or the catch-all's discard address).
CREATE TABLE IF NOT EXISTS mail_aliases (
  id         uuid PRIMARY KEY,
  account_id uuid NOT NULL REFERENCES hosting_accounts (id),
  domain_id  uuid NOT NULL REFERENCES mail_domains (id),
  address    text NOT NULL,
  goto       text NOT NULL,
  kind       text NOT NULL,
  mailcow_id bigint,
  active     boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT mail_aliases_domain_address_key UNIQUE (domain_id, address)
);
CREATE INDEX IF NOT EXISTS mail_aliases_account_id_idx ON mail_aliases (account_id);
