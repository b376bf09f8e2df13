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
-- daemon's runner lease holds for as long as its process lives, and of its job_runners row.
-- A running row whose key no session holds may have lost its runner (the process ended,
-- however it ended) or only the runner's session (a restart of the server, a broken
-- connection): it is taken over once its runner has been seen without its lock for longer
-- than the takeover's grace (jobs_take_over). NULL (claimed without a lease) leaves only the
-- heartbeat's age.
--
-- result: {"steps": [...], "rollback": {"rollback_failures": [...]}, "completed": true,
-- "waiting": {...}, "woken": true, "in_flight": {...}, "unrepeatable": true}; "completed" is
-- written with the success mark, so that a
-- later attempt of a job whose mark did not go through marks it succeeded instead of undoing
-- and redoing finished work. "waiting" records the jobs a parked job waits for:
-- {"children": [{"id", "kind"}...], "since": first wait, "phase": "run" | "rollback" |
-- "resume", "error" and "failures" of a rollback under way}; a parked job is pending, due at
-- its wait's limit, and is claimed again at once when one of its children ends ("woken").
--
-- "in_flight" ({"step": name, "since": time}) is written before a step that is not safe to
-- repeat (a tenant's post-deploy hook, a restic snapshot) asks its host, and removed by the
-- journal write that records the step's end (or when the host was never reached): an attempt
-- that finds it knows that an earlier attempt started that step and nobody learnt its outcome,
-- and never starts it again. "unrepeatable" stays once such a step was started: an attempt
-- taking the job up again goes on from its journal instead of undoing it and starting over.
--
-- periodic: the job was queued by a periodic task of the scheduler (the nightly certificate
-- renewals, backups and roll-ups), not asked for by a user or an administrator. A claim takes
-- the due jobs that were asked for first, so that none waits behind a batch; a worker that has
-- taken several of them in a row takes a due periodic job first, so that a steady stream of
-- requests never starves the batches.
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
  runner integer,
  periodic boolean NOT NULL DEFAULT false,
  -- The hosting account the job works for, set at insert (jobs_set_tenant) from the payload's
  -- account_id, else from the account of its site_id; the nil uuid for the host's own jobs. The
  -- claim shares the workers between accounts by it.
  tenant uuid NOT NULL DEFAULT '00000000-0000-0000-0000-000000000000'
);

-- The account a job works for, from its payload: account_id, else the account of site_id
-- (nil when neither names one). A member that is no uuid names none.
CREATE OR REPLACE FUNCTION jobs_tenant_of(payload jsonb) RETURNS uuid
LANGUAGE plpgsql STABLE
AS $$
DECLARE
  uuid_form constant text := '^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$';
  found uuid;
BEGIN
  IF jsonb_typeof(payload) <> 'object' THEN
    RETURN '00000000-0000-0000-0000-000000000000';
  END IF;
  IF payload->>'account_id' ~ uuid_form THEN
    RETURN (payload->>'account_id')::uuid;
  END IF;
  IF payload->>'site_id' ~ uuid_form THEN
    -- A job is queued whatever becomes of the lookup: one that finds no account is the host's.
    BEGIN
      SELECT s.account_id INTO found FROM sites s WHERE s.id = (payload->>'site_id')::uuid;
    EXCEPTION WHEN undefined_table OR insufficient_privilege THEN
      found := NULL;
    END;
  END IF;
  RETURN COALESCE(found, '00000000-0000-0000-0000-000000000000');
END
$$;

CREATE OR REPLACE FUNCTION jobs_set_tenant() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
  NEW.tenant := jobs_tenant_of(NEW.payload);
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS jobs_set_tenant ON jobs;
CREATE TRIGGER jobs_set_tenant BEFORE INSERT ON jobs FOR EACH ROW EXECUTE FUNCTION jobs_set_tenant();

-- The conflict target of the idempotent enqueue (ON CONFLICT (kind, correlation_id)).
CREATE UNIQUE INDEX IF NOT EXISTS jobs_kind_correlation_id_key ON jobs (kind, correlation_id);

-- The claim: the earliest due pending job, by scheduled_for then queued_at, among the jobs asked
-- for, then among the periodic ones.
CREATE INDEX IF NOT EXISTS jobs_claim_idx ON jobs (periodic, scheduled_for, queued_at) WHERE status = 'pending';
-- The claim's share between accounts: the accounts with jobs asked for waiting (walked one
-- account at a time), the earliest due of each, and how many each has running.
CREATE INDEX IF NOT EXISTS jobs_claim_tenant_idx ON jobs (tenant, scheduled_for, queued_at)
  WHERE status = 'pending' AND periodic = false;
CREATE INDEX IF NOT EXISTS jobs_running_tenant_idx ON jobs (tenant) WHERE status = 'running';
-- The running jobs (a few per worker): the watchdog reads them by heartbeat, a claim counts the
-- running backups by kind.
CREATE INDEX IF NOT EXISTS jobs_running_idx ON jobs (kind, heartbeat_at) WHERE status = 'running';
-- Checks for unfinished work before enqueueing, by payload member. Each holds only the jobs
-- whose payload has its member (a lookup by member = value implies it is there): a job is
-- written into the one or two that concern it, not into all six at its insert and its claim.
CREATE INDEX IF NOT EXISTS jobs_unfinished_account_idx ON jobs (kind, (payload->>'account_id'))
  WHERE status IN ('pending', 'running') AND (payload->>'account_id') IS NOT NULL;
CREATE INDEX IF NOT EXISTS jobs_unfinished_site_idx ON jobs (kind, (payload->>'site_id'))
  WHERE status IN ('pending', 'running') AND (payload->>'site_id') IS NOT NULL;
CREATE INDEX IF NOT EXISTS jobs_unfinished_zone_idx ON jobs (kind, (payload->>'zone_id'))
  WHERE status IN ('pending', 'running') AND (payload->>'zone_id') IS NOT NULL;
CREATE INDEX IF NOT EXISTS jobs_unfinished_cert_idx ON jobs (kind, (payload->>'cert_id'))
  WHERE status IN ('pending', 'running') AND (payload->>'cert_id') IS NOT NULL;
CREATE INDEX IF NOT EXISTS jobs_unfinished_db_idx ON jobs (kind, (payload->>'db_id'))
  WHERE status IN ('pending', 'running') AND (payload->>'db_id') IS NOT NULL;
CREATE INDEX IF NOT EXISTS jobs_unfinished_user_idx ON jobs (kind, (payload->>'user_id'))
  WHERE status IN ('pending', 'running') AND (payload->>'user_id') IS NOT NULL;

-- The certificate orders of a site by when they were queued, whatever became of them: a renewal
-- asked for counts its account's orders of the last day.
CREATE INDEX IF NOT EXISTS jobs_cert_renew_site_idx ON jobs ((payload->>'site_id'), queued_at)
  WHERE kind = 'cert_renew';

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

-- Makes the jobs that wait for `child` (which has just ended) due now, marked woken; their ids.
-- The waiting jobs are looked up first, by the wait's key, and the update reads no job at all
-- when there are none (a filter the plan evaluates once): most jobs have nobody waiting for
-- them. Joined instead, a plan cached while the table was small read every unfinished job to
-- wake nobody.
CREATE OR REPLACE FUNCTION jobs_wake_waiting(child uuid) RETURNS SETOF uuid
LANGUAGE plpgsql VOLATILE
AS $$
BEGIN
  RETURN QUERY
  UPDATE jobs p SET scheduled_for = LEAST(p.scheduled_for, now()),
    result = jsonb_set(COALESCE(p.result, '{}'::jsonb), '{woken}', 'true'::jsonb)
  FROM (SELECT ARRAY(SELECT w.parent_id FROM job_waits w WHERE w.child_id = child) AS ids) waiting
  WHERE cardinality(waiting.ids) > 0 AND p.id = ANY (waiting.ids) AND p.status IN ('pending', 'running')
  RETURNING p.id;
END
$$;

-- The success mark of the attempt `job_attempt` of `job`, with the completion marker: one row,
-- whether jobs wait for it, when the job was that attempt's to mark; none otherwise.
CREATE OR REPLACE FUNCTION jobs_mark_succeeded(job uuid, job_attempt bigint) RETURNS SETOF boolean
LANGUAGE plpgsql VOLATILE
AS $$
BEGIN
  RETURN QUERY
  UPDATE jobs SET status = 'succeeded', finished_at = now(),
    result = jsonb_set(COALESCE(jobs.result, '{}'::jsonb), '{completed}', 'true'::jsonb)
  WHERE jobs.id = job AND jobs.status = 'running' AND jobs.attempt = job_attempt
  RETURNING EXISTS (SELECT 1 FROM job_waits w WHERE w.child_id = job);
END
$$;

-- The claim of a worker: the earliest due pending job that no other claim holds, among the jobs
-- asked for (shared between accounts: when the account of the earliest has jobs running, the
-- earliest due job of the next account in turn that has fewer running, so that one account's
-- backlog takes no more than its share of the workers while another's job waits) and, when none of them is
-- due, among the periodic ones (with periodic_first, the
-- other way round: the worker's turn to serve the batches), marked running for the claimer's
-- runner key (NULL: none); `periodic` tells which side the job came from. When it claims none, it tells instead, in
-- milliseconds from now, when the earliest pending job falls due (NULL when there is none), so
-- that the worker knows how long to idle; a worker that claimed a job claims again once the job
-- is over, and needs no such figure (nor the second walk of the queue that makes it). Backups
-- wait while backup_limit of them run (across the daemons on the database): other kinds pass
-- them by. It also wakes the jobs waiting for the job `ended` (NULL: none) that the worker's
-- previous attempt ended: made due, and announced on jobs_inserted (for another worker: this
-- claim passes over them, as its snapshot still shows them waiting); `woken` counts them.
--
-- With ended_attempt, the claim first marks `ended` succeeded as the success mark of that
-- attempt (one round trip and one transaction end a worker's job and claim its next), and
-- returns no row at all when the job is no longer that attempt's to mark: nothing is claimed
-- and nobody woken then. The waiting jobs are looked for only when the mark saw a wait for
-- `ended` (a wait recorded later is the parking job's to notice), as after any final mark. The
-- claim comes after the mark, so it sees the job ended (a backup's end makes room for the next
-- backup).
--
-- Planned with the settings below whatever the session's are: every read of the pending jobs
-- walks jobs_claim_idx in its order (one side of it, asked for or periodic) and stops at the
-- first row that fits. Left to the
-- statistics, the planner may sort every due job instead (its estimates come from a table
-- analysed while the queue was nearly empty, or a plan cached then), and each claim of a
-- backlog then reads the whole backlog. The claim is planned once per session, not at every
-- call: its plan is the same walk whatever the arguments, and a plan made for the arguments
-- (which the planner prefers, as it guesses the waiting jobs many) cost more than the claim.
CREATE OR REPLACE FUNCTION jobs_claim(ended uuid, ended_attempt bigint, claimer integer, backup_limit bigint,
                                      periodic_first boolean)
RETURNS TABLE (id uuid, kind text, payload jsonb, result jsonb, correlation_id uuid, attempt bigint,
               periodic boolean, next_due_ms bigint, woken bigint)
LANGUAGE plpgsql VOLATILE
SET enable_indexscan = on SET enable_bitmapscan = off SET enable_seqscan = off SET enable_sort = off
SET plan_cache_mode = force_generic_plan SET jit = off
AS $$
#variable_conflict use_column
DECLARE
  awaited boolean := ended IS NOT NULL;
BEGIN
  IF ended_attempt IS NOT NULL THEN
    SELECT m.awaited INTO awaited FROM jobs_mark_succeeded(ended, ended_attempt) AS m(awaited);
    IF NOT FOUND THEN
      RETURN;
    END IF;
  END IF;
  RETURN QUERY
  WITH RECURSIVE woken AS MATERIALIZED (
    SELECT w.id FROM jobs_wake_waiting(ended) AS w(id) WHERE awaited
  ), backups_full AS MATERIALIZED (
    SELECT count(*) >= backup_limit AS at_limit FROM jobs b WHERE b.status = 'running' AND b.kind = 'backup_run'
  ), head AS MATERIALIZED (
    -- The earliest due job asked for: the claim's when its account has nothing running.
    SELECT q.tenant FROM jobs q WHERE q.status = 'pending' AND q.periodic = false AND q.scheduled_for <= now()
      AND q.id NOT IN (SELECT woken.id FROM woken)
      AND (q.kind <> 'backup_run' OR NOT (SELECT at_limit FROM backups_full))
    ORDER BY q.scheduled_for, q.queued_at LIMIT 1
  ), head_running AS MATERIALIZED (
    SELECT head.tenant, (SELECT count(*) FROM jobs r WHERE r.status = 'running' AND r.tenant = head.tenant) AS n
    FROM head
  ), tenants (tenant, wrapped, job) AS (
    -- Otherwise the accounts with jobs asked for waiting, in turn from the earliest's (one index
    -- probe each, from the first again after the last), up to the first with a job due and
    -- fewer running: that job is the claim's.
    SELECT h.tenant, false, NULL::uuid FROM head_running h WHERE h.n > 0
    UNION ALL
    SELECT n.tenant, n.wrapped,
      CASE WHEN (SELECT count(*) FROM jobs r WHERE r.status = 'running' AND r.tenant = n.tenant)
                < (SELECT head_running.n FROM head_running) THEN
        (SELECT q.id FROM jobs q WHERE q.tenant = n.tenant AND q.status = 'pending' AND q.periodic = false
           AND q.scheduled_for <= now() AND q.id NOT IN (SELECT woken.id FROM woken)
           AND (q.kind <> 'backup_run' OR NOT (SELECT at_limit FROM backups_full))
         ORDER BY q.scheduled_for, q.queued_at LIMIT 1) END
    FROM tenants CROSS JOIN LATERAL (
      SELECT x.tenant, x.wrapped FROM (
        (SELECT t.tenant, tenants.wrapped AS wrapped FROM jobs t WHERE t.status = 'pending' AND t.periodic = false
           AND t.tenant > tenants.tenant ORDER BY t.tenant LIMIT 1)
        UNION ALL
        (SELECT t.tenant, true FROM jobs t WHERE t.status = 'pending' AND t.periodic = false AND NOT tenants.wrapped
           ORDER BY t.tenant LIMIT 1)) x
      LIMIT 1) n
    WHERE tenants.job IS NULL AND NOT (n.wrapped AND n.tenant >= (SELECT head_running.tenant FROM head_running))
  ), fair AS MATERIALIZED (
    SELECT tenants.job AS id FROM tenants WHERE tenants.job IS NOT NULL LIMIT 1
  ), first_periodic AS MATERIALIZED (
    -- Read only when the side asked for first has none due (or it is the periodic side).
    SELECT q.id FROM jobs q WHERE q.status = 'pending' AND q.periodic = true AND q.scheduled_for <= now()
      AND q.id NOT IN (SELECT woken.id FROM woken)
      AND (q.kind <> 'backup_run' OR NOT (SELECT at_limit FROM backups_full))
    ORDER BY q.scheduled_for, q.queued_at FOR UPDATE SKIP LOCKED LIMIT 1
  ), claimed AS (
    UPDATE jobs SET status = 'running', started_at = now(), heartbeat_at = now(), attempt = attempt + 1,
      runner = claimer
    WHERE jobs.id = COALESCE(
      CASE WHEN periodic_first THEN (SELECT first_periodic.id FROM first_periodic) END,
      -- Taken by a claim beside this one: the earliest due then.
      (SELECT q.id FROM jobs q WHERE q.id = (SELECT fair.id FROM fair) AND q.status = 'pending'
       FOR UPDATE SKIP LOCKED),
      (SELECT q.id FROM jobs q WHERE q.status = 'pending' AND q.periodic = false AND q.scheduled_for <= now()
         AND q.id NOT IN (SELECT woken.id FROM woken)
         AND (q.kind <> 'backup_run' OR NOT (SELECT at_limit FROM backups_full))
       ORDER BY q.scheduled_for, q.queued_at FOR UPDATE SKIP LOCKED LIMIT 1),
      (SELECT first_periodic.id FROM first_periodic))
    RETURNING jobs.id, jobs.kind, jobs.payload, jobs.result, jobs.correlation_id, jobs.attempt, jobs.periodic
  )
  SELECT c.id, c.kind, c.payload, c.result, c.correlation_id, c.attempt, c.periodic,
    (SELECT (EXTRACT(EPOCH FROM (LEAST(
       (SELECT min(j.scheduled_for) FROM jobs j WHERE j.status = 'pending' AND j.periodic = false
          AND (j.kind <> 'backup_run' OR NOT (SELECT at_limit FROM backups_full))),
       (SELECT min(j.scheduled_for) FROM jobs j WHERE j.status = 'pending' AND j.periodic = true
          AND (j.kind <> 'backup_run' OR NOT (SELECT at_limit FROM backups_full)))) - now())) * 1000)::bigint
     WHERE c.id IS NULL),
    (SELECT count(pg_notify('jobs_inserted', woken.id::text)) FROM woken)
  FROM (SELECT 1) AS one LEFT JOIN claimed c ON true;
END
$$;

-- The runner leases of the daemons on the database (see `jobs.runner`). A lease adds its row
-- when it takes its lock, and clears missing_since whenever it takes it again. Every daemon's
-- takeover sweep (jobs_take_over) notes when it first finds a runner without its lock
-- (missing_since), and takes the runner's running jobs over only once that is longer ago than
-- the grace: a runner whose session went with a restart of the server, or with a broken
-- connection, takes its lock again within the grace and keeps its jobs, while the jobs of a
-- runner that is gone are taken over after it. Times are the server's, whatever the daemons'
-- clocks say.
CREATE TABLE IF NOT EXISTS job_runners (
  runner integer PRIMARY KEY,
  missing_since timestamptz
);

-- The serialisation keys held by running jobs: a key is held by a row whose job is running
-- with the row's attempt, and by nothing else (a row left behind by an attempt that ended is
-- dead, and the next taker of its key deletes it). A row outlives the attempt's database
-- sessions, so a restart of the server or a broken connection leaves a running job's keys
-- held. Takers of a key, jobs (job_keys_take) and the routes that hold a key for one change
-- (job_keys_try_lock), exclude one another through the key's advisory lock
-- (pg_advisory_lock(hashtextextended(key, 0))), held by a job only while it takes its keys and
-- by a route for its change, and never take a key a live row holds in a mode that conflicts.
CREATE TABLE IF NOT EXISTS job_keys (
  key text NOT NULL,
  job_id uuid NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  attempt bigint NOT NULL,
  shared boolean NOT NULL,
  PRIMARY KEY (key, job_id)
);
CREATE INDEX IF NOT EXISTS job_keys_job_idx ON job_keys (job_id);

-- Takes the keys `wanted` (each shared when `modes` says so, else exclusively) for the attempt
-- `job_attempt` of the running job `job`, all or none: false when one is busy (its advisory lock
-- held by another taker or a route, or a live row of another job holds it in a mode that
-- conflicts) or the attempt no longer owns its row. Never waits. The check runs after the
-- advisory locks are taken, in a statement of its own (a snapshot that sees every row committed
-- by a taker that held them before).
CREATE OR REPLACE FUNCTION job_keys_take(job uuid, job_attempt bigint, wanted text[], modes boolean[])
RETURNS boolean
LANGUAGE plpgsql VOLATILE
AS $$
DECLARE
  i integer;
BEGIN
  FOR i IN 1 .. COALESCE(array_length(wanted, 1), 0) LOOP
    IF modes[i] THEN
      IF NOT pg_try_advisory_xact_lock_shared(hashtextextended(wanted[i], 0)) THEN
        RETURN false;
      END IF;
    ELSIF NOT pg_try_advisory_xact_lock(hashtextextended(wanted[i], 0)) THEN
      RETURN false;
    END IF;
  END LOOP;
  IF NOT EXISTS (SELECT 1 FROM jobs j WHERE j.id = job AND j.status = 'running' AND j.attempt = job_attempt) THEN
    RETURN false;
  END IF;
  IF EXISTS (SELECT 1 FROM job_keys k JOIN unnest(wanted, modes) AS w(key, shared) ON w.key = k.key
             JOIN jobs j ON j.id = k.job_id AND j.status = 'running' AND j.attempt = k.attempt
             WHERE k.job_id <> job AND NOT (k.shared AND w.shared)) THEN
    RETURN false;
  END IF;
  DELETE FROM job_keys k WHERE k.key = ANY (wanted) AND k.job_id <> job
    AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.id = k.job_id AND j.status = 'running' AND j.attempt = k.attempt);
  INSERT INTO job_keys (key, job_id, attempt, shared)
    SELECT w.key, job, job_attempt, bool_and(w.shared) FROM unnest(wanted, modes) AS w(key, shared) GROUP BY w.key
  ON CONFLICT (key, job_id) DO UPDATE SET attempt = EXCLUDED.attempt, shared = EXCLUDED.shared;
  RETURN true;
END
$$;

-- The session's advisory lock of the key `wanted` (shared when `wanted_shared`) for a change that
-- holds it while it runs (a route's), tried once: true when taken; false, nothing held, when
-- another session holds it in a mode that conflicts or a live job_keys row does.
CREATE OR REPLACE FUNCTION job_keys_try_lock(wanted text, wanted_shared boolean) RETURNS boolean
LANGUAGE plpgsql VOLATILE
AS $$
BEGIN
  IF wanted_shared THEN
    IF NOT pg_try_advisory_lock_shared(hashtextextended(wanted, 0)) THEN
      RETURN false;
    END IF;
  ELSIF NOT pg_try_advisory_lock(hashtextextended(wanted, 0)) THEN
    RETURN false;
  END IF;
  IF EXISTS (SELECT 1 FROM job_keys k JOIN jobs j ON j.id = k.job_id AND j.status = 'running' AND j.attempt = k.attempt
             WHERE k.key = wanted AND NOT (k.shared AND wanted_shared)) THEN
    IF wanted_shared THEN
      PERFORM pg_advisory_unlock_shared(hashtextextended(wanted, 0));
    ELSE
      PERFORM pg_advisory_unlock(hashtextextended(wanted, 0));
    END IF;
    RETURN false;
  END IF;
  RETURN true;
END
$$;

-- The runners whose lock a session of this database holds (see job_runners), read once.
CREATE OR REPLACE FUNCTION job_runners_held() RETURNS bigint[]
LANGUAGE sql STABLE
AS $$
  SELECT ARRAY(SELECT l.objid::bigint FROM pg_locks l WHERE l.locktype = 'advisory'
               AND l.classid::bigint = 1752590962 AND l.objsubid = 2 AND l.granted
               AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))
$$;

-- The takeover sweep of a daemon: the runners whose lock no session of this database holds are
-- noted missing (since now, when not noted yet), those holding theirs again no longer; the
-- running jobs of a runner missing for longer than `grace` (or without a row) go back to
-- pending; the rows of runners missing that long with no running job left are dropped. The
-- number of jobs put back.
CREATE OR REPLACE FUNCTION jobs_take_over(grace interval) RETURNS bigint
LANGUAGE plpgsql VOLATILE
AS $$
DECLARE
  held bigint[];
  requeued bigint;
BEGIN
  held := job_runners_held();
  UPDATE job_runners SET missing_since = now() WHERE missing_since IS NULL AND runner::bigint <> ALL (held);
  UPDATE job_runners SET missing_since = NULL WHERE missing_since IS NOT NULL AND runner::bigint = ANY (held);
  UPDATE jobs j SET status = 'pending' WHERE j.status = 'running' AND j.runner IS NOT NULL
    AND j.runner::bigint <> ALL (held)
    AND NOT EXISTS (SELECT 1 FROM job_runners r WHERE r.runner = j.runner AND r.missing_since > now() - grace);
  GET DIAGNOSTICS requeued = ROW_COUNT;
  DELETE FROM job_runners r WHERE r.missing_since <= now() - grace
    AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.status = 'running' AND j.runner = r.runner);
  RETURN requeued;
END
$$;
