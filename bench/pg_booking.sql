\set pid random(1, 50)
SELECT id, patient_id, date_time FROM appointment WHERE patient_id = :pid;
INSERT INTO appointment (patient_id, date_time) VALUES (:pid, timestamptz '2031-01-01 00:00:00Z' + nextval('bench_instant') * interval '1 second');
