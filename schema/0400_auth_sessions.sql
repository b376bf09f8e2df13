-- Authentication: users as the login reads them, roles, browser sessions, personal API
-- tokens, failed logins and the second-factor table. Tables shared with other areas
-- (users, roles, user_roles, hosting_accounts) are created here only when no earlier file
-- did, and each column this area reads is added when missing.

CREATE TABLE IF NOT EXISTS users (
  id uuid PRIMARY KEY
);
ALTER TABLE users ADD COLUMN IF NOT EXISTS email text NOT NULL;
ALTER TABLE users ADD COLUMN IF NOT EXISTS password_hash text NOT NULL;
ALTER TABLE users ADD COLUMN IF NOT EXISTS must_change_password boolean NOT NULL DEFAULT false;
ALTER TABLE users ADD COLUMN IF NOT EXISTS must_enroll_2fa boolean NOT NULL DEFAULT false;
ALTER TABLE users ADD COLUMN IF NOT EXISTS status text NOT NULL DEFAULT 'active';
ALTER TABLE users ADD COLUMN IF NOT EXISTS created_at timestamptz NOT NULL DEFAULT now();
-- The login matches the address exactly and takes at most one row.
CREATE UNIQUE INDEX IF NOT EXISTS users_email_key ON users (email);

CREATE TABLE IF NOT EXISTS roles (
  id uuid PRIMARY KEY
);
ALTER TABLE roles ADD COLUMN IF NOT EXISTS name text NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS roles_name_key ON roles (name);

CREATE TABLE IF NOT EXISTS user_roles (
  user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  role_id uuid NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, role_id)
);

-- Read by the login and the suspension gate: the owner's account and its suspension.
CREATE TABLE IF NOT EXISTS hosting_accounts (
  id uuid PRIMARY KEY
);
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS user_id uuid REFERENCES users (id);
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS status text NOT NULL DEFAULT 'active';
ALTER TABLE hosting_accounts ADD COLUMN IF NOT EXISTS suspended_until timestamptz;
CREATE INDEX IF NOT EXISTS hosting_accounts_user_id_idx ON hosting_accounts (user_id);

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

-- Every second factor and one-time factor token of a user; kind 'totp',
-- 'enrollment_token', 'recovery_code' or 'webauthn', data by kind.
CREATE TABLE IF NOT EXISTS mfa_factors (
  id          uuid PRIMARY KEY,
  user_id     uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  kind        text NOT NULL,
  data        jsonb NOT NULL,
  consumed_at timestamptz,
  created_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS mfa_factors_user_kind_idx ON mfa_factors (user_id, kind);
