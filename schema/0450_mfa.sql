-- Second factors and one-time factor tokens.
--
-- mfa_factors holds every kind of second factor and one-time secret of a user:
-- 'totp' ({"secret_sealed": base64url of the secret sealed with the master key,
-- "last_used_step": null or the last accepted 30-second step}), 'enrollment_token' and
-- 'recovery_code' ({"hash": lower-case hex SHA-256 of the text}), 'webauthn'
-- ({"passkey": the stored credential, "name": optional display name}).
CREATE TABLE IF NOT EXISTS mfa_factors (
  id          uuid PRIMARY KEY,
  user_id     uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  kind        text NOT NULL,
  data        jsonb NOT NULL,
  consumed_at timestamptz,
  created_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS mfa_factors_user_kind_idx ON mfa_factors (user_id, kind);
-- Enrolment-token matching reads every unconsumed token of every user.
CREATE INDEX IF NOT EXISTS mfa_factors_open_enrollment_idx ON mfa_factors (kind) WHERE consumed_at IS NULL;
