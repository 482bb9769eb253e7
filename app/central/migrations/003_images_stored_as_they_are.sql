-- JPEG bytes do not compress: stored out of line as they are, the server
-- no longer spends its time trying to compress every image.
ALTER TABLE measurement_images ALTER COLUMN jpeg SET STORAGE EXTERNAL;
