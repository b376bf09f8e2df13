-- Panel-wide settings kept in the database: one row, id 1, created by the first write.
CREATE TABLE IF NOT EXISTS panel_settings (
  id                    integer PRIMARY KEY CHECK (id = 1),
  default_acme_provider text CHECK (default_acme_provider IN ('letsencrypt', 'zerossl')),
  panel_hostname        text,
  updated_at            timestamptz NOT NULL DEFAULT now()
);
