-- Outgoing webhooks: one row per event and notification channel, queued by the producers
-- with one INSERT ... SELECT over alerts_config, delivered oldest first by the dispatcher,
-- retried after 60, 300, 900 and 3600 seconds and given up after the fifth failure.
-- A row is due when delivered_at IS NULL AND next_attempt_at <= now() AND attempts < 5.
CREATE TABLE IF NOT EXISTS outgoing_webhooks (
  id uuid PRIMARY KEY
);
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS event_type text NOT NULL;
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS payload jsonb NOT NULL;
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS target_channel uuid NOT NULL;
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS attempts integer NOT NULL DEFAULT 0;
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS last_error text;
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS created_at timestamptz NOT NULL DEFAULT now();
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS last_attempt_at timestamptz;
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS next_attempt_at timestamptz NOT NULL DEFAULT now();
ALTER TABLE outgoing_webhooks ADD COLUMN IF NOT EXISTS delivered_at timestamptz;
CREATE INDEX IF NOT EXISTS outgoing_webhooks_due_idx
  ON outgoing_webhooks (created_at) WHERE delivered_at IS NULL AND attempts < 5;
CREATE INDEX IF NOT EXISTS outgoing_webhooks_account_idx ON outgoing_webhooks ((payload ->> 'account_id'));

-- The administrator's notification channels (written outside the daemon): config holds the
-- delivery "url"; secret, when set, is the HMAC-SHA-256 key of the signature header.
CREATE TABLE IF NOT EXISTS notifications_channels (
  id uuid PRIMARY KEY
);
ALTER TABLE notifications_channels ADD COLUMN IF NOT EXISTS config jsonb NOT NULL DEFAULT '{}';
ALTER TABLE notifications_channels ADD COLUMN IF NOT EXISTS secret bytea;
ALTER TABLE notifications_channels ADD COLUMN IF NOT EXISTS enabled boolean NOT NULL DEFAULT true;

-- Who receives which event: one row per alert type, listing its channels.
CREATE TABLE IF NOT EXISTS alerts_config (
  id uuid PRIMARY KEY
);
ALTER TABLE alerts_config ADD COLUMN IF NOT EXISTS alert_type text NOT NULL;
ALTER TABLE alerts_config ADD COLUMN IF NOT EXISTS channel_ids uuid[] NOT NULL DEFAULT '{}';
ALTER TABLE alerts_config ADD COLUMN IF NOT EXISTS enabled boolean NOT NULL DEFAULT true;
