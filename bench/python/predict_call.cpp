// The C++ call behind Model.predict, timed in-process: a saved model scores
// the first `rows` rows of a raw float32 file (the output allocated, the
// booster's predict_at and the objective's inverse link, as the module does
// per call). Compared with the Python call by predict_overhead.py.
//
// usage: tavrel-predict-call MODEL X_F32 N_FEATURES ROWS REPS [THREADS]
// (THREADS as parallel.n_threads: 0, the default, is automatic)
// prints: median seconds, minimum seconds, sum of the last predictions

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "io/model_file.hpp"
#include "registry/objective_tables.hpp"

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: tavrel-predict-call MODEL X_F32 N_FEATURES ROWS REPS [THREADS]\n");
    return 2;
  }
  const std::size_t n_features = std::strtoull(argv[3], nullptr, 10);
  const std::size_t rows = std::strtoull(argv[4], nullptr, 10);
  const int reps = std::atoi(argv[5]);
  if (argc == 7) tavrel::parallel::requested_threads.store(std::atoi(argv[6]));

  tavrel::io::LoadedBooster model = tavrel::io::load_booster(argv[1]);
  std::vector<float> x(rows * n_features);
  std::ifstream in(argv[2], std::ios::binary);
  in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu rows from %s\n", rows, argv[2]);
    return 1;
  }
  const tavrel::FeatureMatrix matrix(x.data(), rows, n_features);
  const std::string& objective = model.config.dispatch.objective_name;

  std::vector<double> seconds;
  double sum = 0.0;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> out(rows);
    model.booster->predict_at(matrix, out, 0);
    tavrel::apply_link_inverse_by_name(objective, out);
    const auto end = std::chrono::steady_clock::now();
    seconds.push_back(std::chrono::duration<double>(end - start).count());
    sum = 0.0;
    for (const float v : out) sum += v;
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.9g %.9g %.17g\n", seconds[seconds.size() / 2], seconds.front(), sum);
  return 0;
}
