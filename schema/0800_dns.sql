-- DNS zones kept by the panel. A zone without an account (the platform's own) belongs to
-- no user. Zone rows are made outside the daemon; the daemon only reads them.
CREATE TABLE IF NOT EXISTS dns_zones (
  id         uuid PRIMARY KEY,
  name       text NOT NULL,
  account_id uuid REFERENCES hosting_accounts (id)
);
CREATE INDEX IF NOT EXISTS dns_zones_account_id_idx ON dns_zones (account_id);
-- A name below a tenant's zone is that tenant's: claims of names look zones up by their name.
CREATE INDEX IF NOT EXISTS dns_zones_name_idx ON dns_zones (lower(rtrim(name, '.')));

-- The records of a zone as its owner wrote them: `name` and `content` exactly as sent
-- (a relative label, "@", "" or an absolute name with a trailing dot), `prio` apart from
-- the content.
CREATE TABLE IF NOT EXISTS dns_records (
  id      uuid PRIMARY KEY,
  zone_id uuid NOT NULL REFERENCES dns_zones (id) ON DELETE CASCADE,
  name    text NOT NULL,
  rtype   text NOT NULL,
  content text NOT NULL,
  ttl     int4 NOT NULL,
  prio    int4
);
CREATE INDEX IF NOT EXISTS dns_records_zone_id_idx ON dns_records (zone_id);

-- The RRsets the zone-apply job has sent to the DNS server for a zone, by fully qualified
-- lower-case owner name and upper-case type: `accepted` once the server took the change that
-- held it. A run notes what it sends before it sends it (not yet accepted, so that an RRset sent
-- by a run that then dies is still known) and drops what it noted afresh when the server refuses
-- the change. An RRset listed here whose rows are all gone is deleted from the server at the next
-- apply (or forgotten, when the server could not hold its name). RRsets never listed (the SOA,
-- those made outside the panel) are left alone.
CREATE TABLE IF NOT EXISTS dns_published_rrsets (
  zone_id  uuid NOT NULL REFERENCES dns_zones (id) ON DELETE CASCADE,
  name     text NOT NULL,
  rtype    text NOT NULL,
  accepted boolean NOT NULL DEFAULT false,
  PRIMARY KEY (zone_id, name, rtype)
);

-- The publication of a zone's last record write: the correlation id of the `dns_zone_apply` job
-- that reads it (in `jobs`), which the zone's owner sees with the zone.
CREATE TABLE IF NOT EXISTS dns_zone_publications (
  zone_id        uuid PRIMARY KEY REFERENCES dns_zones (id) ON DELETE CASCADE,
  correlation_id uuid NOT NULL
);
