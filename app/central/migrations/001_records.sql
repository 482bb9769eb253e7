-- Every station's records, images and state, one row per record and station.
-- A station's own id for a record (local_id) is unique only in that
-- station's file, so the key is the pair; shipping the same record again
-- meets the key and changes nothing but the count of its shipments.

CREATE TABLE stations (
  station_id       text PRIMARY KEY,
  camera_serial    text NOT NULL DEFAULT '',
  camera_model     text NOT NULL DEFAULT '',
  camera_connected boolean NOT NULL DEFAULT false,
  scale_connected  boolean NOT NULL DEFAULT false,
  backlog          bigint NOT NULL DEFAULT 0,
  software_version text NOT NULL DEFAULT '',
  last_seen        timestamptz NOT NULL
);

CREATE TABLE measurements (
  station_id       text NOT NULL,
  local_id         bigint NOT NULL,
  length           double precision NOT NULL,
  width            double precision NOT NULL,
  height           double precision NOT NULL,
  weight           double precision NOT NULL,
  temperature      double precision NOT NULL,
  sn               text NOT NULL,
  -- The station's local time as it stored it, and the instant that was by
  -- the station's zone rules (NULL when the text was not a time).
  created_at_local text NOT NULL,
  created_at       timestamptz,
  device_id        text NOT NULL,
  measurement_type text NOT NULL,
  calibration_data text NOT NULL,
  image            text,
  -- Set once when the station deletes the record; the row stays.
  deleted_at       timestamptz,
  -- When the first shipment arrived, in arrival order, and how many
  -- shipments of it arrived in all (one more after a lost answer, and one
  -- with its deletion).
  received_at      timestamptz NOT NULL DEFAULT now(),
  arrival          bigint GENERATED ALWAYS AS IDENTITY,
  shipments        integer NOT NULL DEFAULT 1,
  PRIMARY KEY (station_id, local_id)
);

CREATE INDEX measurements_by_station_and_time ON measurements (station_id, created_at);

CREATE TABLE measurement_images (
  station_id text NOT NULL,
  local_id   bigint NOT NULL,
  jpeg       bytea NOT NULL,
  PRIMARY KEY (station_id, local_id),
  FOREIGN KEY (station_id, local_id) REFERENCES measurements (station_id, local_id)
);
