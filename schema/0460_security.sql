-- The security records the administrator keeps: firewall blocks of the panel host, the
-- brute-force event log and rate-limit policies.

-- A source blocked in the panel host's firewall: target is an address or network in its one
-- written form (host bits cleared, a single address without prefix), so one network is one row.
-- A row exists while the helper may hold the block; expires_at is recorded, never acted on.
CREATE TABLE IF NOT EXISTS firewall_blocks (
  id                 uuid PRIMARY KEY,
  target             text NOT NULL UNIQUE,
  reason             text,
  created_by_user_id uuid REFERENCES users (id) ON DELETE SET NULL,
  expires_at         timestamptz,
  created_at         timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS firewall_blocks_created_at_idx ON firewall_blocks (created_at);

-- Events of the brute-force log, listed for the last day. The daemon writes kind 'unlock' when
-- the administrator clears a lockout; other kinds come from outside the daemon.
CREATE TABLE IF NOT EXISTS brute_force_events (
  id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  occurred_at timestamptz NOT NULL DEFAULT now(),
  email       text,
  ip          text,
  kind        text NOT NULL
);
CREATE INDEX IF NOT EXISTS brute_force_events_occurred_at_idx ON brute_force_events (occurred_at);

-- A named set of request-rate settings. Stored and listed only: nothing applies them.
CREATE TABLE IF NOT EXISTS rate_limit_policies (
  id               uuid PRIMARY KEY,
  name             text NOT NULL UNIQUE,
  zone_size_mb     integer NOT NULL CHECK (zone_size_mb BETWEEN 1 AND 1024),
  requests_per_sec integer NOT NULL CHECK (requests_per_sec BETWEEN 1 AND 1000),
  burst            integer NOT NULL CHECK (burst BETWEEN 1 AND 10000),
  scope            text NOT NULL CHECK (scope IN ('global', 'per_account', 'per_site')),
  enabled          boolean NOT NULL DEFAULT true,
  created_at       timestamptz NOT NULL DEFAULT now()
);
