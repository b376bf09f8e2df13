-- What the ownership checks read: hosting accounts and the objects that belong to them
-- (sites, MariaDB databases and users, DNS zones, certificates, mail domains). These tables
-- belong to the areas that write them; this file creates each one only when no earlier file
-- did, with the columns the checks select, and adds those columns when missing.

CREATE TABLE IF NOT EXISTS users (
  id uuid PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS hosting_accounts (
  id uuid PRIMARY KEY
);
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS user_id uuid REFERENCES users (id);
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS package_id uuid;
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS os_username text;
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS os_uid integer;
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS home_dir text;
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS status text NOT NULL DEFAULT 'active';
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS suspended_until timestamptz;
-- The suspension gate and every check look accounts up by their owner.
CREATE INDEX IF NOT EXISTS hosting_accounts_user_id_idx ON hosting_accounts (user_id);

CREATE TABLE IF NOT EXISTS sites (
  id uuid PRIMARY KEY
);
ALTER TABLE sites ADD COLUMN IF NOT EXISTS account_id uuid NOT NULL REFERENCES hosting_accounts (id);
ALTER TABLE sites ADD COLUMN IF NOT EXISTS slug text NOT NULL;
ALTER TABLE sites ADD COLUMN IF NOT EXISTS app_type text NOT NULL;
ALTER TABLE sites ADD COLUMN IF NOT EXISTS php_version text;
ALTER TABLE sites ADD COLUMN IF NOT EXISTS document_root text NOT NULL;
ALTER TABLE sites ADD COLUMN IF NOT EXISTS status text NOT NULL;
CREATE INDEX IF NOT EXISTS sites_account_id_idx ON sites (account_id);

CREATE TABLE IF NOT EXISTS mariadb_dbs (
  id uuid PRIMARY KEY
);
ALTER TABLE mariadb_dbs ADD COLUMN IF NOT EXISTS account_id uuid NOT NULL REFERENCES hosting_accounts (id);
ALTER TABLE mariadb_dbs ADD COLUMN IF NOT EXISTS db_name text NOT NULL;
CREATE INDEX IF NOT EXISTS mariadb_dbs_account_id_idx ON mariadb_dbs (account_id);

CREATE TABLE IF NOT EXISTS mariadb_db_users (
  id uuid PRIMARY KEY
);
ALTER TABLE mariadb_db_users ADD COLUMN IF NOT EXISTS account_id uuid NOT NULL REFERENCES hosting_accounts (id);
ALTER TABLE mariadb_db_users ADD COLUMN IF NOT EXISTS db_username text NOT NULL;
-- The password sealed with the master key.
ALTER TABLE mariadb_db_users ADD COLUMN IF NOT EXISTS encrypted_password bytea NOT NULL;
CREATE INDEX IF NOT EXISTS mariadb_db_users_account_id_idx ON mariadb_db_users (account_id);

-- A zone without an account (the platform's own) belongs to no user.
CREATE TABLE IF NOT EXISTS dns_zones (
  id uuid PRIMARY KEY
);
ALTER TABLE dns_zones ADD COLUMN IF NOT EXISTS name text NOT NULL;
ALTER TABLE dns_zones ADD COLUMN IF NOT EXISTS account_id uuid REFERENCES hosting_accounts (id);
CREATE INDEX IF NOT EXISTS dns_zones_account_id_idx ON dns_zones (account_id);

-- A certificate without a site belongs to no user.
CREATE TABLE IF NOT EXISTS certificates (
  id uuid PRIMARY KEY
);
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS site_id uuid REFERENCES sites (id);
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS domain text NOT NULL;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS cert_path text NOT NULL;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS key_path text NOT NULL;
ALTER TABLE certificates ADD COLUMN IF NOT EXISTS expires_at timestamptz NOT NULL;
CREATE INDEX IF NOT EXISTS certificates_site_id_idx ON certificates (site_id);

CREATE TABLE IF NOT EXISTS mail_domains (
  id uuid PRIMARY KEY
);
ALTER TABLE mail_domains ADD COLUMN IF NOT EXISTS account_id uuid NOT NULL REFERENCES hosting_accounts (id);
ALTER TABLE mail_domains ADD COLUMN IF NOT EXISTS domain text NOT NULL;
ALTER TABLE mail_domains ADD COLUMN IF NOT EXISTS default_quota_mb integer NOT NULL;
ALTER TABLE mail_domains ADD COLUMN IF NOT EXISTS max_mailboxes integer NOT NULL;
ALTER TABLE mail_domains ADD COLUMN IF NOT EXISTS active boolean NOT NULL DEFAULT true;
CREATE INDEX IF NOT EXISTS mail_domains_account_id_idx ON mail_domains (account_id);
