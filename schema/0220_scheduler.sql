-- The periodic tasks' due instants, each claimed once by whichever daemon on this database
-- inserts its row first; only that daemon runs it. Rows older than a week and a day are
-- deleted by the claims of their task.
CREATE TABLE IF NOT EXISTS scheduler_runs (
  task text NOT NULL,
  due_at timestamptz NOT NULL,
  claimed_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (task, due_at)
);
