-- gen_random_uuid() is built in from PostgreSQL 13; pgcrypto only for digest().
CREATE EXTENSION IF NOT EXISTS pgcrypto;
