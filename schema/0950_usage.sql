-- Daily usage figures: per hosting account (disk and inodes measured, bytes served) and per
-- site (traffic of the site's access log). Rows go with their account or site.

-- One row per account and day. The disk roll-up writes disk_bytes and inode_count under the
-- day it measures, the bandwidth roll-up bandwidth_bytes under the day it reads; each leaves
-- the other's columns as they are.
CREATE TABLE IF NOT EXISTS account_usage (
  account_id      uuid NOT NULL REFERENCES hosting_accounts (id) ON DELETE CASCADE,
  day             date NOT NULL,
  disk_bytes      bigint NOT NULL DEFAULT 0,
  inode_count     bigint NOT NULL DEFAULT 0,
  bandwidth_bytes bigint NOT NULL DEFAULT 0,
  UNIQUE (account_id, day)
);
CREATE INDEX IF NOT EXISTS account_usage_day_idx ON account_usage (day);

-- One row per site and day: requests, distinct client addresses, responses per status class,
-- and the ten most requested paths and most frequent error responses.
CREATE TABLE IF NOT EXISTS site_analytics (
  site_id    uuid NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  day        date NOT NULL,
  hits       bigint NOT NULL DEFAULT 0,
  unique_ips bigint NOT NULL DEFAULT 0,
  status_2xx bigint NOT NULL DEFAULT 0,
  status_3xx bigint NOT NULL DEFAULT 0,
  status_4xx bigint NOT NULL DEFAULT 0,
  status_5xx bigint NOT NULL DEFAULT 0,
  -- [{"path", "hits"}], at most ten
  top_paths  jsonb NOT NULL DEFAULT '[]',
  -- [{"path", "status", "hits"}], at most ten
  top_errors jsonb NOT NULL DEFAULT '[]',
  UNIQUE (site_id, day)
);
CREATE INDEX IF NOT EXISTS site_analytics_day_idx ON site_analytics (day);
