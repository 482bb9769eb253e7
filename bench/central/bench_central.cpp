// How far one PostgreSQL server on this machine takes the stations'
// replication: N station processes (central_load: the real record store and
// shipper, no camera) against one server made by initdb, with fsync on.
//
//   1. replication lag at a fixed rate: N stations storing one record every
//      2 s each; lag = the commit of the central row minus the record's
//      local time, p50 / p95 / max;
//   2. sustained rate: N stations storing as fast as their stores take
//      records; records stored and shipped per second;
//   3. drain: one station's backlog of 10,000 records (and one of 2,000
//      records with an image each) shipped after an outage; records per
//      second.
//
// usage: bench_central [stations=50] [lag_seconds=60] [sustained_seconds=20]
//                      [drain_records=10000]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "postgres_server.h"

namespace {

namespace fs = std::filesystem;
using orva::testing::PostgresServer;

std::string binDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

// Starts central_load; its log lines go to a file, its summary to another.
pid_t launch(const std::vector<std::string>& args, const std::string& logBase) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out = ::open((logBase + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open((logBase + ".summary").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  copy.insert(copy.begin(), binDir() + "/central_load");
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

void waitAll(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "central_load %d ended with status %d\n", pid, status);
    }
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int stations = argc > 1 ? std::atoi(argv[1]) : 50;
  const int lagSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int sustainedSeconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const int drainRecords = argc > 4 ? std::atoi(argv[4]) : 10000;

  PostgresServer pg;
  // Durable as a real server is; commit times kept so that the lag can be
  // read from the rows themselves.
  pg.start(false, "-c fsync=on -c track_commit_timestamp=on -c max_connections=300");
  pg.createRole("bench", "bench-password");
  pg.sql("CREATE DATABASE central OWNER bench");
  const std::string work = pg.folder() + "/stations";
  fs::create_directories(work);
  const std::string passfile =
      orva::testing::writePassfile(work + "/pgpass", "bench", "bench-password");
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(pg.port()) +
                               " dbname=central user=bench sslmode=disable passfile=" + passfile;
  auto central = [&](const std::string& q) { return trimmed(pg.sql(q, "central")); };

  // 1. Lag at one record every 2 s per station.
  {
    std::vector<pid_t> pids;
    for (int i = 0; i < stations; ++i) {
      const std::string folder = work + "/lag-" + std::to_string(i);
      pids.push_back(launch({folder, "rate", "--conninfo", conninfo, "--station",
                             "LAG-" + std::to_string(i), "--rate", "0.5", "--seconds",
                             std::to_string(lagSeconds)},
                            folder));
    }
    waitAll(pids);
    const std::string figures = central(
        "SELECT count(*), round(1000 * percentile_cont(0.5) WITHIN GROUP (ORDER BY lag)), "
        "round(1000 * percentile_cont(0.95) WITHIN GROUP (ORDER BY lag)), "
        "round(1000 * max(lag)) FROM (SELECT extract(epoch FROM "
        "pg_xact_commit_timestamp(xmin) - created_at) AS lag FROM measurements "
        "WHERE station_id LIKE 'LAG-%') t");
    std::printf("lag: %d stations x 1 record / 2 s for %d s: records|p50 ms|p95 ms|max ms = %s\n",
                stations, lagSeconds, figures.c_str());
    std::fflush(stdout);
  }

  // 2. Sustained: every station as fast as its store takes records.
  {
    const std::string t0 = central("SELECT clock_timestamp()");
    std::vector<pid_t> pids;
    for (int i = 0; i < stations; ++i) {
      const std::string folder = work + "/max-" + std::to_string(i);
      pids.push_back(launch({folder, "rate", "--conninfo", conninfo, "--station",
                             "MAX-" + std::to_string(i), "--rate", "0", "--seconds",
                             std::to_string(sustainedSeconds)},
                            folder));
    }
    waitAll(pids);
    long stored = 0, left = 0;
    for (int i = 0; i < stations; ++i) {
      long s = 0, b = 0;
      double t = 0;
      std::sscanf(readAll(work + "/max-" + std::to_string(i) + ".summary").c_str(),
                  "stored %ld backlog %ld seconds %lf", &s, &b, &t);
      stored += s;
      left += b;
    }
    const std::string shippedInWindow = central(
        "SELECT count(*) FROM measurements WHERE station_id LIKE 'MAX-%' AND "
        "pg_xact_commit_timestamp(xmin) <= '" + t0 + "'::timestamptz + interval '" +
        std::to_string(sustainedSeconds) + " seconds'");
    const std::string total =
        central("SELECT count(*) FROM measurements WHERE station_id LIKE 'MAX-%'");
    const std::string drainedBy = central(
        "SELECT round(extract(epoch FROM max(pg_xact_commit_timestamp(xmin)) - '" + t0 +
        "'::timestamptz), 1) FROM measurements WHERE station_id LIKE 'MAX-%'");
    std::printf("sustained: %d stations storing as fast as they can for %d s: stored %.0f "
                "records/s, shipped %.0f records/s meanwhile; %s of %ld shipped in all, the "
                "last %s s after the start (backlog left: %ld)\n",
                stations, sustainedSeconds, static_cast<double>(stored) / sustainedSeconds,
                std::atof(shippedInWindow.c_str()) / sustainedSeconds, total.c_str(), stored,
                drainedBy.c_str(), left);
    std::fflush(stdout);
  }

  // 3. Drain of a backlog, without and with images.
  std::vector<uchar> jpeg;
  {
    // A camera-sized picture with texture, so the JPEG is of a real size.
    cv::Mat picture(480, 640, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(picture, picture, cv::Size(9, 9), 0);
    cv::imencode(".jpg", picture, jpeg);
    std::ofstream(work + "/image.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  }
  struct Drain {
    std::string name;
    int records;
    bool images;
  };
  for (const Drain& d : {Drain{"DRAIN", drainRecords, false},
                         Drain{"DRAIN-IMAGES", std::max(1, drainRecords / 5), true}}) {
    const std::string folder = work + "/" + d.name;
    std::vector<std::string> fill = {folder, "fill", "--station", d.name, "--count",
                                     std::to_string(d.records)};
    std::vector<std::string> drain = {folder, "drain", "--conninfo", conninfo, "--station",
                                      d.name};
    if (d.images) {
      fill.insert(fill.end(), {"--image", work + "/image.jpg"});
      drain.insert(drain.end(), {"--image", work + "/image.jpg"});
    }
    waitAll({launch(fill, folder + "-fill")});
    waitAll({launch(drain, folder)});
    long s = 0, b = 0;
    double seconds = 0;
    std::sscanf(readAll(folder + ".summary").c_str(), "stored %ld backlog %ld seconds %lf", &s, &b,
                &seconds);
    const std::string arrived =
        central("SELECT count(*) FROM measurements WHERE station_id = '" + d.name + "'");
    std::printf("drain: %d-record backlog%s shipped in %.2f s: %.0f records/s (%s rows arrived, "
                "backlog left %ld)\n",
                d.records,
                d.images ? (" with a " + std::to_string(jpeg.size() / 1024) + " KB image each")
                               .c_str()
                         : "",
                seconds, seconds > 0 ? d.records / seconds : 0.0, arrived.c_str(), b);
    std::fflush(stdout);
  }
  // What a record and an image take on the server's disk, indexes and
  // TOAST included: the figures the capacity reasoning starts from.
  std::printf("central database size: %s; bytes per record row|per image row = %s\n",
              central("SELECT pg_size_pretty(pg_database_size('central'))").c_str(),
              central("SELECT pg_total_relation_size('measurements') / count(*) || '|' || "
                      "(SELECT pg_total_relation_size('measurement_images') / greatest(count(*), 1) "
                      "FROM measurement_images) FROM measurements")
                  .c_str());
  return 0;
}
