-- Backups of hosting accounts: each account's restic repository and retention, the history of
-- its backup runs, and its restores.

-- One row per account (written by the administrator): where its snapshots go, how often, and
-- how many are kept. The credentials of the destination are sealed with the master key.
CREATE TABLE IF NOT EXISTS backups_config (
  id                    uuid PRIMARY KEY,
  account_id            uuid REFERENCES hosting_accounts (id) ON DELETE CASCADE,
  destination_kind      text NOT NULL,
  destination_url       text NOT NULL,
  encrypted_credentials bytea,
  schedule              text NOT NULL,
  retention_daily       int4 NOT NULL DEFAULT 7,
  retention_weekly      int4 NOT NULL DEFAULT 4,
  retention_monthly     int4 NOT NULL DEFAULT 6,
  last_succeeded_at     timestamptz,
  next_due_at           timestamptz
);
-- The arbiter of the administrator's upsert: one configuration per account.
CREATE UNIQUE INDEX IF NOT EXISTS backups_config_account_id_key ON backups_config (account_id)
  WHERE account_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS backups_config_next_due_at_idx ON backups_config (next_due_at);

-- One row per attempt of the backup job.
CREATE TABLE IF NOT EXISTS backups_runs (
  id            uuid PRIMARY KEY,
  account_id    uuid NOT NULL REFERENCES hosting_accounts (id) ON DELETE CASCADE,
  config_id     uuid NOT NULL,
  started_at    timestamptz NOT NULL,
  finished_at   timestamptz,
  status        text NOT NULL CHECK (status IN ('running', 'succeeded', 'failed')),
  snapshot_id   text,
  bytes_written int8,
  restic_stderr text,
  -- Set while the run's snapshot may be reading its database dumps (until the host's deadline
  -- for the snapshot, or its answer): until then nothing removes them.
  dumps_kept_until timestamptz
);
-- The newest runs of an account first.
CREATE INDEX IF NOT EXISTS backups_runs_account_started_idx ON backups_runs (account_id, started_at DESC);
-- The runs whose dumps are kept, looked up by each run of the account before it clears dumps.
CREATE INDEX IF NOT EXISTS backups_runs_dumps_kept_idx ON backups_runs (account_id) WHERE dumps_kept_until IS NOT NULL;

-- One row per attempt of the restore job.
CREATE TABLE IF NOT EXISTS restore_runs (
  id            uuid PRIMARY KEY,
  account_id    uuid NOT NULL REFERENCES hosting_accounts (id) ON DELETE CASCADE,
  snapshot_id   text NOT NULL,
  mode          text NOT NULL CHECK (mode IN ('full_account', 'single_db')),
  db_name       text,
  requested_by  uuid NOT NULL,
  status        text NOT NULL DEFAULT 'running' CHECK (status IN ('running', 'succeeded', 'failed')),
  created_at    timestamptz NOT NULL DEFAULT now(),
  finished_at   timestamptz,
  restic_stderr text
);
CREATE INDEX IF NOT EXISTS restore_runs_account_id_idx ON restore_runs (account_id, created_at);

-- The health of each restic repository that backups go to, by the lock name of its URL
-- (jobs/restic_lock.hpp: the URL may hold credentials): how many backups were taken into it
-- (each counted as it is taken, under the repository's turn), how many of them the last check
-- covered (those counted before it ran), when restic last checked it and the error of that
-- check when it failed (the repository is damaged: the backups it covers fail), and since when
-- backups wait for a check (the oldest of those not covered).
CREATE TABLE IF NOT EXISTS backup_repositories (
  repository      text PRIMARY KEY,
  backups         bigint NOT NULL DEFAULT 0,
  checked_through bigint NOT NULL DEFAULT 0,
  checked_at      timestamptz,
  damage          text,
  unchecked_since timestamptz
);
