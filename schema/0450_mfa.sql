-- Second factors and the first-run setup token.
--
-- mfa_factors holds every kind of second factor and one-time secret of a user:
-- 'totp' ({"secret_sealed": base64url of the secret sealed with the master key,
-- "last_used_step": null or the last accepted 30-second step}), 'enrollment_token' and
-- 'recovery_code' ({"hash": lower-case hex SHA-256 of the text}), 'webauthn'
-- ({"passkey": the stored credential, "name": optional display name}).
CREATE TABLE IF NOT EXISTS mfa_factors (
  id uuid PRIMARY KEY
);
ALTER TABLE mfa_factors ADD COLUMN IF NOT EXISTS user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE;
ALTER TABLE mfa_factors ADD COLUMN IF NOT EXISTS kind text NOT NULL;
ALTER TABLE mfa_factors ADD COLUMN IF NOT EXISTS data jsonb NOT NULL;
ALTER TABLE mfa_factors ADD COLUMN IF NOT EXISTS consumed_at timestamptz;
ALTER TABLE mfa_factors ADD COLUMN IF NOT EXISTS created_at timestamptz NOT NULL DEFAULT now();
CREATE INDEX IF NOT EXISTS mfa_factors_user_kind_idx ON mfa_factors (user_id, kind);
-- Enrolment-token matching reads every unconsumed token of every user.
CREATE INDEX IF NOT EXISTS mfa_factors_open_enrollment_idx ON mfa_factors (kind) WHERE consumed_at IS NULL;

-- The installer leaves a bcrypt hash of a one-time setup token and its expiry on the first
-- administrator's row; the setup page clears both when the setup completes.
CREATE TABLE IF NOT EXISTS users (
  id uuid PRIMARY KEY
);
ALTER TABLE users ADD COLUMN IF NOT EXISTS first_login_token_bcrypt text;
ALTER TABLE users ADD COLUMN IF NOT EXISTS first_login_token_expires_at timestamptz;
ALTER TABLE users ADD COLUMN IF NOT EXISTS updated_at timestamptz NOT NULL DEFAULT now();
