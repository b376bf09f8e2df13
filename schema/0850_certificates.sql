-- TLS certificates of sites. A certificate without a site belongs to no user; a site's
-- certificates go with it.
CREATE TABLE IF NOT EXISTS certificates (
  id         uuid PRIMARY KEY,
  site_id    uuid REFERENCES sites (id) ON DELETE CASCADE,
  domain     text NOT NULL,
  cert_path  text NOT NULL,
  key_path   text NOT NULL,
  issued_at  timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS certificates_site_id_idx ON certificates (site_id, expires_at);
