-- The first questions an analyst asks. Deleted records are left out of the
-- latest record and counted apart per day.

CREATE VIEW latest_measurement_per_station AS
SELECT DISTINCT ON (station_id) *
FROM measurements
WHERE deleted_at IS NULL
ORDER BY station_id, local_id DESC;

-- Days as the station's own clock counts them.
CREATE VIEW measurements_per_station_per_day AS
SELECT station_id,
       substr(created_at_local, 1, 10)::date AS day,
       count(*) FILTER (WHERE deleted_at IS NULL) AS records,
       count(*) FILTER (WHERE deleted_at IS NOT NULL) AS deleted
FROM measurements
WHERE created_at IS NOT NULL
  AND created_at_local ~ '^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T'
GROUP BY station_id, day;

CREATE VIEW stations_not_seen_for_a_minute AS
SELECT *, now() - last_seen AS unseen_for
FROM stations
WHERE last_seen < now() - interval '1 minute';
