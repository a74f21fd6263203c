// Fake-DNS answers per second (items_per_second), one thread and several threads on one shared pool:
// a domain already mapped, a new domain each time (allocation, wrapping round the 1,280 addresses), an
// empty AAAA answer, and a refused MX question.
//
//   build/bench/fake_dns/bench_fake_dns [--benchmark_filter=...]
// clang-format off
// First: ldns defines false and true as macros unless <stdbool.h> came before it.
#include "app/fake_dns/fake_dns.hpp"
// clang-format on
#include <benchmark/benchmark.h>
#include <ldns/ldns.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tarn::app::FakeDns;
using tarn::app::FakeDnsMode;
using Bytes = std::vector<std::uint8_t>;

Bytes query(const std::string& name, ldns_rr_type type, std::uint16_t id) {
    ldns_pkt* pkt = nullptr;
    if (ldns_pkt_query_new_frm_str(&pkt, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK) std::abort();
    ldns_pkt_set_id(pkt, id);
    std::uint8_t* buf = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&buf, pkt, &size) != LDNS_STATUS_OK) std::abort();
    Bytes out(buf, buf + size);
    std::free(buf);
    ldns_pkt_free(pkt);
    return out;
}

FakeDns& shared_pool() {
    static FakeDns pool(FakeDnsMode::Exclude);
    return pool;
}

void answer_all(benchmark::State& state, const std::vector<Bytes>& queries, bool expect_ok) {
    auto& pool = shared_pool();
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = pool.generate_fake_response(queries[i]);
        if (r.has_value() != expect_ok) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(r);
        if (++i == queries.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MappedDomain(benchmark::State& state) {
    static const std::vector<Bytes> q = {query("www.example.com", LDNS_RR_TYPE_A, 1)};
    answer_all(state, q, true);
}

void BM_NewDomainEachTime(benchmark::State& state) {
    // 5,000 names per thread: more than the pool, so every answer allocates and evicts.
    std::vector<Bytes> q;
    for (int i = 0; i < 5000; ++i) {
        q.push_back(query("host" + std::to_string(i) + ".t" + std::to_string(state.thread_index()) + ".example",
                          LDNS_RR_TYPE_A, static_cast<std::uint16_t>(i)));
    }
    answer_all(state, q, true);
}

void BM_EmptyAaaa(benchmark::State& state) {
    static const std::vector<Bytes> q = {query("www.example.com", LDNS_RR_TYPE_AAAA, 2)};
    answer_all(state, q, true);
}

void BM_RefusedMx(benchmark::State& state) {
    static const std::vector<Bytes> q = {query("www.example.com", LDNS_RR_TYPE_MX, 3)};
    answer_all(state, q, false);
}

}  // namespace

BENCHMARK(BM_MappedDomain)->Threads(1)->Threads(4);
BENCHMARK(BM_NewDomainEachTime)->Threads(1)->Threads(4);
BENCHMARK(BM_EmptyAaaa);
BENCHMARK(BM_RefusedMx);
BENCHMARK_MAIN();
