-- Outgoing webhooks: one row per event and notification channel, queued by the producers
-- with one INSERT ... SELECT over alerts_config, delivered oldest first by the dispatcher,
-- retried after 60, 300, 900 and 3600 seconds and given up after the fifth failure.
-- A row is due when delivered_at IS NULL AND next_attempt_at <= now() AND attempts < 5.
CREATE TABLE IF NOT EXISTS outgoing_webhooks (
  id              uuid PRIMARY KEY,
  event_type      text NOT NULL,
  payload         jsonb NOT NULL,
  target_channel  uuid NOT NULL,
  attempts        integer NOT NULL DEFAULT 0,
  last_error      text,
  created_at      timestamptz NOT NULL DEFAULT now(),
  last_attempt_at timestamptz,
  next_attempt_at timestamptz NOT NULL DEFAULT now(),
  delivered_at    timestamptz
);
CREATE INDEX IF NOT EXISTS outgoing_webhooks_due_idx
  ON outgoing_webhooks (created_at) WHERE delivered_at IS NULL AND attempts < 5;
CREATE INDEX IF NOT EXISTS outgoing_webhooks_account_idx ON outgoing_webhooks ((payload ->> 'account_id'));

-- The administrator's notification channels (written outside the daemon): config holds the
-- delivery "url"; secret, when set, is the HMAC-SHA-256 key of the signature header.
CREATE TABLE IF NOT EXISTS notifications_channels (
  id      uuid PRIMARY KEY,
  config  jsonb NOT NULL DEFAULT '{}',
  secret  bytea,
  enabled boolean NOT NULL DEFAULT true
);

-- Who receives which event: one row per alert type, listing its channels.
CREATE TABLE IF NOT EXISTS alerts_config (
  id          uuid PRIMARY KEY,
  alert_type  text NOT NULL,
  channel_ids uuid[] NOT NULL DEFAULT '{}',
  enabled     boolean NOT NULL DEFAULT true
);
