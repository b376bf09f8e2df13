-- Language runtimes of Node and Python sites, registered by the administrator. Only enabled
-- rows can be chosen by a site or launch one.
CREATE TABLE IF NOT EXISTS runtime_versions (
  id       uuid PRIMARY KEY,
  runtime  text NOT NULL,
  version  text NOT NULL,
  bin_path text NOT NULL,
  enabled  boolean NOT NULL DEFAULT true,
  UNIQUE (runtime, version)
);
