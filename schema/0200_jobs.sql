-- The job queue: one row per job, inserted pending, claimed by a worker (running) and
-- finished as succeeded or failed. The table is the only queue.
--
-- attempt: the attempt fence. Every claim increments it, and every update of a running row
-- (heartbeat, journal, final mark, deferral) matches the value its claim returned, so an
-- attempt whose row was requeued (and perhaps claimed again) can no longer write it. A claim
-- deferred before it ran (its account or site busy) gives its number back, so the counter
-- counts the attempts that ran: a job claimed a sixth time after five attempts that all lost
-- their worker is failed instead of run again.
--
-- runner: the liveness of the process running the job, set by every claim: the key of the
-- session-level advisory lock (pg_advisory_lock(1752590962, runner)) that the claiming
-- daemon's runner lease holds for as long as its process lives. A running row whose key no
-- session holds lost its runner (the process ended, however it ended) and is taken over at
-- once by any daemon; NULL (claimed without a lease) leaves only the heartbeat's age.
--
-- result: {"steps": [...], "rollback": {"rollback_failures": [...]}, "completed": true,
-- "waiting": {...}, "woken": true}; "completed" is written with the success mark, so that a
-- later attempt of a job whose mark did not go through marks it succeeded instead of undoing
-- and redoing finished work. "waiting" records the jobs a parked job waits for:
-- {"children": [{"id", "kind"}...], "since": first wait, "phase": "run" | "rollback" |
-- "resume", "error" and "failures" of a rollback under way}; a parked job is pending, due at
-- its wait's limit, and is claimed again at once when one of its children ends ("woken").
CREATE TABLE IF NOT EXISTS jobs (
  id uuid PRIMARY KEY,
  correlation_id uuid NOT NULL,
  kind text NOT NULL,
  payload jsonb NOT NULL,
  status text NOT NULL DEFAULT 'pending'
    CONSTRAINT jobs_status_check CHECK (status IN ('pending', 'running', 'succeeded', 'failed')),
  result jsonb,
  error text,
  queued_at timestamptz NOT NULL DEFAULT now(),
  started_at timestamptz,
  finished_at timestamptz,
  heartbeat_at timestamptz,
  scheduled_for timestamptz NOT NULL DEFAULT now(),
  attempt bigint NOT NULL DEFAULT 0,
  runner integer
);

-- The conflict target of the idempotent enqueue (ON CONFLICT (kind, correlation_id)).
CREATE UNIQUE INDEX IF NOT EXISTS jobs_kind_correlation_id_key ON jobs (kind, correlation_id);

-- The claim: the earliest due pending job, by scheduled_for then queued_at.
CREATE INDEX IF NOT EXISTS jobs_claim_idx ON jobs (scheduled_for, queued_at) WHERE status = 'pending';
-- The watchdog: running jobs by heartbeat.
CREATE INDEX IF NOT EXISTS jobs_running_heartbeat_idx ON jobs (heartbeat_at) WHERE status = 'running';
-- Checks for unfinished work before enqueueing, by payload member.
CREATE INDEX IF NOT EXISTS jobs_unfinished_account_idx ON jobs (kind, (payload->>'account_id'))
  WHERE status IN ('pending', 'running');
CREATE INDEX IF NOT EXISTS jobs_unfinished_site_idx ON jobs (kind, (payload->>'site_id'))
  WHERE status IN ('pending', 'running');
CREATE INDEX IF NOT EXISTS jobs_unfinished_zone_idx ON jobs (kind, (payload->>'zone_id'))
  WHERE status IN ('pending', 'running');
CREATE INDEX IF NOT EXISTS jobs_unfinished_cert_idx ON jobs (kind, (payload->>'cert_id'))
  WHERE status IN ('pending', 'running');
CREATE INDEX IF NOT EXISTS jobs_unfinished_db_idx ON jobs (kind, (payload->>'db_id'))
  WHERE status IN ('pending', 'running');
CREATE INDEX IF NOT EXISTS jobs_unfinished_user_idx ON jobs (kind, (payload->>'user_id'))
  WHERE status IN ('pending', 'running');

-- Which parked jobs wait for which: when a job ends, the jobs waiting for it are made due at
-- once (and the workers notified) instead of polling.
CREATE TABLE IF NOT EXISTS job_waits (
  child_id uuid NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  parent_id uuid NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  PRIMARY KEY (child_id, parent_id)
);
CREATE INDEX IF NOT EXISTS job_waits_parent_idx ON job_waits (parent_id);

-- The progress of a job that sweeps over many rows (every account, every site), recorded in
-- chunks of its newest steps so that no write stores the whole list again; the job's whole
-- list goes into result.steps once, at its end, and its chunks are deleted then. A resumed
-- sweep reads the chunks of its earlier attempts to skip what they did.
CREATE TABLE IF NOT EXISTS job_progress (
  job_id uuid NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  attempt bigint NOT NULL,
  seq bigint NOT NULL,
  steps jsonb NOT NULL,
  PRIMARY KEY (job_id, attempt, seq)
);
