-- The hash-chained audit log. Rows are appended by the daemon under an exclusive table
-- lock; chain order is ascending id. correlation_id ties a row to the job its request
-- enqueued (it is not part of the hash).
CREATE TABLE IF NOT EXISTS audit_log (
  id             bigserial PRIMARY KEY,
  created_at     timestamptz NOT NULL,
  actor_user_id  uuid,
  action         text NOT NULL,
  target_kind    text,
  target_id      text,
  correlation_id uuid,
  details        jsonb NOT NULL DEFAULT '{}'::jsonb,
  prev_hash      bytea NOT NULL,
  row_hash       bytea NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_log_actor_idx ON audit_log (actor_user_id, id DESC);
CREATE INDEX IF NOT EXISTS audit_log_correlation_idx ON audit_log (correlation_id) WHERE correlation_id IS NOT NULL;
