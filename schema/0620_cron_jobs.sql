-- Cron entries of hosting accounts: the list last installed on the account's host, in the
-- order it was given (position), replaced whole by each change.
CREATE TABLE IF NOT EXISTS cron_jobs (
  id             uuid PRIMARY KEY,
  account_id     uuid NOT NULL REFERENCES hosting_accounts (id) ON DELETE CASCADE,
  position       integer NOT NULL,
  schedule       text NOT NULL,
  command        text NOT NULL,
  enabled        boolean NOT NULL DEFAULT true,
  last_run_at    timestamptz,
  last_exit_code integer,
  created_at     timestamptz NOT NULL DEFAULT now(),
  UNIQUE (account_id, position)
);
