-- TLS certificates of sites. A certificate without a site belongs to no user; a site's
-- certificates go with it. A site's placeholder row (inserted when the site is provisioned)
-- has expires_at = issued_at until its first certificate is issued.
CREATE TABLE IF NOT EXISTS certificates (
  id                uuid PRIMARY KEY,
  site_id           uuid REFERENCES sites (id) ON DELETE CASCADE,
  domain            text NOT NULL,
  issuer            text NOT NULL DEFAULT 'acme',
  provider          text NOT NULL DEFAULT 'lets_encrypt',
  cert_path         text NOT NULL,
  key_path          text NOT NULL,
  issued_at         timestamptz NOT NULL DEFAULT now(),
  expires_at        timestamptz NOT NULL,
  last_renew_status text,
  last_renewed_at   timestamptz
);
CREATE INDEX IF NOT EXISTS certificates_site_id_idx ON certificates (site_id, expires_at);

-- ACME accounts, at most one per directory. account_key_sealed holds the account's credentials
-- JSON (its URL and private key) sealed with the master key.
CREATE TABLE IF NOT EXISTS acme_accounts (
  id                 uuid PRIMARY KEY,
  directory_url      text NOT NULL UNIQUE,
  account_email      text NOT NULL,
  account_key_sealed bytea NOT NULL
);

-- External-account binding credentials of an ACME provider; the HMAC key is sealed with the
-- master key.
CREATE TABLE IF NOT EXISTS acme_eab_credentials (
  id                  uuid PRIMARY KEY,
  provider            text NOT NULL UNIQUE,
  eab_kid             text NOT NULL,
  eab_hmac_key_sealed bytea NOT NULL,
  created_at          timestamptz NOT NULL DEFAULT now()
);
