#ifndef QX_CARECORD_CHAIN_VERIFY_H_
#define QX_CARECORD_CHAIN_VERIFY_H_

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "support/chain_trust.h"
#include "support/ossl_ptr.h"

namespace qx {

/// What a run asks of every chain beyond its names, fixed at its start.
struct ChainPolicy {
  bool signatures = true;  // each certificate's signature verified
  bool dates = true;       // each certificate in force at `now`
  std::time_t now = 0;     // the run's time
  const TrustRoots* roots = nullptr;  // --trust: the chains must lead to one; none when null
};

/// Verifies, for one thread, what a chain's names cannot show: each
/// certificate's signature with the next one's public key (the last, when it
/// is self-issued, with its own), the dates of each, and that the chain
/// leads to one of the run's trusted roots. The verdicts are the library's
/// (X509_verify, X509_cmp_time, TrustRoots). The intermediate and root
/// certificates repeat from keybox to keybox: they are decoded once, and a
/// link between two of them, or a last certificate found to lead to a root,
/// is verified once, all kept by their exact DER bytes (at most 64
/// certificates; the cache starts again empty past that). The device's own
/// certificate is new in every keybox and is verified each time. Works in a
/// library context of its own, so that no state shared with other threads
/// is locked on. No two threads share one.
class ChainVerifier {
 public:
  explicit ChainVerifier(const ChainPolicy& policy = {});
  ChainVerifier(const ChainVerifier&) = delete;
  ChainVerifier& operator=(const ChainVerifier&) = delete;

  /// Appends one line to *problems for each check the section fails, its
  /// key kind named by alg: "<alg> certificate <i>'s signature does not
  /// verify with certificate <i+1>'s key", "... with its own key", "<alg>
  /// certificate <i> expired on 2026-12-08T09:00:00Z", "<alg> certificate
  /// <i> is not valid before ...", "<alg> chain does not lead to a trusted
  /// root". A section without certificates has nothing to check. Throws
  /// std::bad_alloc when a check could not be made for want of memory.
  void checkSection(const char* alg, const CaKeySection& section, std::vector<std::string>* problems);

  const ChainPolicy& policy() const { return policy_; }

 private:
  /// A certificate decoded once, with what was found of it.
  struct Known {
    X509Ptr cert;
    std::string dates;  // validityProblem at the run's time
  };

  const Known* certificate(const DerSlot& slot, Known* own);
  void datesFromDer(const char* alg, const CaKeySection& section, uint32_t count, std::vector<std::string>* problems);
  bool verified(const DerSlot& subject, const Known& subjectCert, const Known& issuer, const DerSlot& issuerDer,
                bool cacheable);

  ChainPolicy policy_;
  LibCtxPtr context_;
  std::map<std::string, Known> known_;  // by DER
  std::set<std::string> links_;         // issuer DER + subject DER, verified
  std::set<std::string> rooted_;        // last certificates' DER found to lead to a root
  std::map<std::string, std::string> dates_;  // by DER: validityProblem read from it
};

}  // namespace qx

#endif  // QX_CARECORD_CHAIN_VERIFY_H_
