-- SSH public keys that may log in to a hosting account: the keys its user added and the keys
-- the administrator imposed (admin_imposed; the user cannot delete those). The privileged
-- helper of the account's host writes the account's authorized keys from the whole list.
CREATE TABLE IF NOT EXISTS account_ssh_keys (
  id                 uuid PRIMARY KEY,
  account_id         uuid NOT NULL REFERENCES hosting_accounts (id) ON DELETE CASCADE,
  key_type           text NOT NULL,
  -- The base64 text of the key's wire form, as received without surrounding white space.
  key_blob           text NOT NULL,
  -- SHA-256 of the decoded blob, 64 lower-case hexadecimal digits.
  fingerprint_sha256 text NOT NULL,
  label              text,
  -- Source-address patterns that restrict where the key may be used.
  from_clause        text,
  admin_imposed      boolean NOT NULL DEFAULT false,
  created_at         timestamptz NOT NULL DEFAULT now(),
  UNIQUE (account_id, fingerprint_sha256)
);
CREATE INDEX IF NOT EXISTS account_ssh_keys_account_idx ON account_ssh_keys (account_id, created_at);
