-- The enrolled hosts: the panel's own host is implicit (accounts with no host); every
-- further host runs a privileged helper reached over TLS with client certificates at
-- `address`, whose server name must be `hostname` and whose certificate must be the one of
-- `cert_fingerprint` (SHA-256 of its DER form, from the latest enrolment).
--
-- Certificates match names without regard to case, so names are kept in lower case and
-- are therefore unique without case.
--
-- status: 'pending' from registration until the host probe first reaches the helper;
-- the probe moves it between 'reachable' and 'unreachable'; 'retiring' is set by the
-- administrator and is left only by the deletion of the row.
-- The certificate columns are filled by enrolment; last_seen_at by the host probe;
-- the mail-server columns by the administrator's mail-server settings, each change of which
-- (the URL, the CA file, or the token the helper keeps) also moves mailcow_settings_version on:
-- a daemon whose cached mail client is older than the row's version builds it again;
-- host_unreachable_emitted_at by the mail-host health tick.
CREATE TABLE IF NOT EXISTS hosts (
  id                          uuid PRIMARY KEY,
  hostname                    text NOT NULL CHECK (hostname = lower(hostname)),
  address                     text NOT NULL,
  status                      text NOT NULL DEFAULT 'pending'
                              CHECK (status IN ('pending', 'reachable', 'unreachable', 'retiring')),
  cert_fingerprint            text,
  cert_expires_at             timestamptz,
  enrolled_at                 timestamptz,
  last_seen_at                timestamptz,
  mailcow_api_url             text,
  mailcow_ca_path             text,
  mailcow_settings_version    bigint NOT NULL DEFAULT 0,
  host_unreachable_emitted_at timestamptz,
  CONSTRAINT hosts_hostname_key UNIQUE (hostname)
);
