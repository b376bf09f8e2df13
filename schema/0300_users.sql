-- Panel users (administrators and hosting users) and their roles.
--
-- password_hash is an Argon2 PHC string. The installer leaves a bcrypt hash of a one-time
-- setup token and its expiry on the first administrator's row; the setup page clears both
-- when the setup completes.
CREATE TABLE IF NOT EXISTS users (
  id                           uuid PRIMARY KEY,
  email                        text NOT NULL,
  password_hash                text NOT NULL,
  must_change_password         boolean NOT NULL DEFAULT false,
  must_enroll_2fa              boolean NOT NULL DEFAULT false,
  status                       text NOT NULL DEFAULT 'active',
  created_at                   timestamptz NOT NULL DEFAULT now(),
  first_login_token_bcrypt     text,
  first_login_token_expires_at timestamptz,
  updated_at                   timestamptz NOT NULL DEFAULT now()
);
-- The login matches the address exactly and takes at most one row.
CREATE UNIQUE INDEX IF NOT EXISTS users_email_key ON users (email);
-- The administrators' user list pages newest first by (created_at, id).
CREATE INDEX IF NOT EXISTS users_created_at_id_idx ON users (created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS roles (
  id   uuid PRIMARY KEY,
  name text NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS roles_name_key ON roles (name);

-- A user holds one role row ('admin' or 'hosting_user'; the roles are seeded by the installer
-- with the first administrator). Deleting a user takes its role rows, sessions, tokens and factors with
-- it; its audit rows stay (audit_log has no reference to users).
CREATE TABLE IF NOT EXISTS user_roles (
  user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  role_id uuid NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, role_id)
);
CREATE INDEX IF NOT EXISTS user_roles_role_id_idx ON user_roles (role_id);
