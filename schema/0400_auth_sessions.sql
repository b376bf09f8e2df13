-- Authentication: browser sessions, personal API tokens and failed logins.

-- A browser session. The token itself is never stored: token_hash is the SHA-256 of its
-- 32 raw bytes. origin is 'admin' or 'user' (the listener it was made on).
CREATE TABLE IF NOT EXISTS sessions (
  id           uuid PRIMARY KEY,
  user_id      uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  token_hash   bytea NOT NULL,
  origin       text NOT NULL,
  created_at   timestamptz NOT NULL,
  last_seen_at timestamptz NOT NULL,
  expires_at   timestamptz NOT NULL,
  ip           inet,
  user_agent   text,
  csrf_token   text
);
CREATE UNIQUE INDEX IF NOT EXISTS sessions_token_hash_key ON sessions (token_hash);
CREATE INDEX IF NOT EXISTS sessions_user_id_idx ON sessions (user_id, last_seen_at DESC);

-- A personal API token. token_hash is the SHA-256 of the whole token text ("hv_pat_..."),
-- 32 bytes; revoked_at is set once and never cleared; expires_at NULL never expires.
CREATE TABLE IF NOT EXISTS api_tokens (
  id           uuid PRIMARY KEY,
  user_id      uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  name         text NOT NULL,
  token_hash   bytea NOT NULL,
  scopes       text[] NOT NULL DEFAULT '{}',
  last_used_at timestamptz,
  revoked_at   timestamptz,
  created_at   timestamptz NOT NULL DEFAULT now(),
  expires_at   timestamptz
);
CREATE UNIQUE INDEX IF NOT EXISTS api_tokens_token_hash_key ON api_tokens (token_hash);
CREATE INDEX IF NOT EXISTS api_tokens_user_id_idx ON api_tokens (user_id, created_at DESC);

-- One row per failed login: the e-mail exactly as sent and the client address as a host
-- value. Locks are counts over the last 15 minutes of these rows.
CREATE TABLE IF NOT EXISTS failed_login_attempts (
  id        bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  email     text NOT NULL,
  ip        inet NOT NULL,
  failed_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS failed_login_attempts_email_idx ON failed_login_attempts (email, failed_at);
CREATE INDEX IF NOT EXISTS failed_login_attempts_ip_idx ON failed_login_attempts (ip, failed_at);
