-- The boards' role and database, made once, on the primary, once Patroni
-- runs on the three machines:
--   psql -h 192.0.2.31 -U postgres -d postgres -f patroni-board.sql
-- with your password in place of the one below; the boards name it in
-- PGPASSWORD. The role needs no more than its own database: pg_trgm, which
-- the board creates there, is an extension that its owner may create.
CREATE ROLE board LOGIN PASSWORD 'BOARD-PASSWORD';
CREATE DATABASE quorvel OWNER board;
