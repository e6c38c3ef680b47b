SELECT id, patient_id, date_time FROM appointment WHERE patient_id = :pid;
