-- What the soak adds to its own database after db/schema.sql: the role the service signs in as
-- (so that a statement time-out can be set on the service's sessions alone) and the committed
-- history of table appointment, written by a trigger in the writing transaction: a row of it
-- exists exactly when that transaction committed.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'talvora_soak_service') THEN
        CREATE ROLE talvora_soak_service LOGIN;
    END IF;
END $$;
GRANT USAGE ON SCHEMA public TO talvora_soak_service;
GRANT SELECT, INSERT, UPDATE, DELETE ON patient, appointment, login_failure, login_failure_by_address
    TO talvora_soak_service;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO talvora_soak_service;

CREATE TABLE IF NOT EXISTS soak_history (
    seq           bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    txid          bigint      NOT NULL DEFAULT txid_current(),
    at            timestamptz NOT NULL DEFAULT clock_timestamp(),
    op            char(1)     NOT NULL,   -- I, U or D
    id            bigint      NOT NULL,
    patient_id    bigint      NOT NULL,
    old_date_time timestamptz,
    new_date_time timestamptz
);

-- Runs as its owner, so the service's role needs no right on the history.
CREATE OR REPLACE FUNCTION soak_record() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO soak_history (op, id, patient_id, new_date_time)
        VALUES ('I', NEW.id, NEW.patient_id, NEW.date_time);
    ELSIF TG_OP = 'UPDATE' THEN
        INSERT INTO soak_history (op, id, patient_id, old_date_time, new_date_time)
        VALUES ('U', NEW.id, NEW.patient_id, OLD.date_time, NEW.date_time);
    ELSE
        INSERT INTO soak_history (op, id, patient_id, old_date_time)
        VALUES ('D', OLD.id, OLD.patient_id, OLD.date_time);
    END IF;
    RETURN NULL;
END $$;

-- AFTER ROW: the history row is written once the unique index accepted the change, that is
-- after any transaction holding the same (patient, instant) ended, so for one key the history's
-- order is the order of the changes.
DROP TRIGGER IF EXISTS soak_record ON appointment;
CREATE TRIGGER soak_record AFTER INSERT OR UPDATE OR DELETE ON appointment
    FOR EACH ROW EXECUTE FUNCTION soak_record();
