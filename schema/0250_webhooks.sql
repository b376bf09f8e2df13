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
-- The administrator's list of the newest rows of the whole platform.
CREATE INDEX IF NOT EXISTS outgoing_webhooks_created_idx ON outgoing_webhooks (created_at);

-- The administrator's notification channels (written outside the daemon): config holds the
-- delivery "url"; secret, when set, is the HMAC-SHA-256 key of the signature header.
CREATE TABLE IF NOT EXISTS notifications_channels (
  id      uuid PRIMARY KEY,
  config  jsonb NOT NULL DEFAULT '{}',
  secret  bytea,
  enabled boolean NOT NULL DEFAULT true
);

-- Who receives which event: routing rules naming an event and its channels (several rules of
-- one event all route it). severity and threshold_json are kept for the administrator only.
CREATE TABLE IF NOT EXISTS alerts_config (
  id             uuid PRIMARY KEY,
  alert_type     text NOT NULL,
  severity       text NOT NULL DEFAULT 'info',
  threshold_json jsonb NOT NULL DEFAULT '{}',
  channel_ids    uuid[] NOT NULL DEFAULT '{}',
  enabled        boolean NOT NULL DEFAULT true
);

-- Alerts that went off, filled from outside the daemon; the administrator lists the newest and
-- acknowledges them (acknowledged_by: the acknowledging user's id).
CREATE TABLE IF NOT EXISTS alerts_fired (
  id              uuid PRIMARY KEY,
  alert_type      text NOT NULL,
  severity        text NOT NULL,
  fingerprint     text NOT NULL,
  payload         jsonb NOT NULL DEFAULT '{}',
  fired_at        timestamptz NOT NULL DEFAULT now(),
  acknowledged_at timestamptz,
  acknowledged_by uuid
);
CREATE INDEX IF NOT EXISTS alerts_fired_fired_at_idx ON alerts_fired (fired_at);
