// Private keys in the forms that the key check must judge as the library
// does: sound keys, keys whose numbers disagree, and unusual encodings.
#ifndef QX_TESTS_KEY_FORMS_H_
#define QX_TESTS_KEY_FORMS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qx::test {

/// One key of the table: its name, "rsa" or "ec", its type-specific DER, and
/// whether its public half is the test key's (rsaTestKey / ecTestKey), so
/// that the test key's certificates match it.
struct KeyForm {
  std::string name;
  std::string alg;
  std::vector<uint8_t> der;
  bool testKeysPublicHalf = false;
};

/// Every form, RSA first. Made once (generating the composite, multi-prime,
/// SM2 and cofactor-4 keys takes a moment) and kept.
const std::vector<KeyForm>& keyForms();

/// The form of that name; throws std::out_of_range when there is none.
const KeyForm& keyForm(const std::string& name);

/// der as a traditional PEM block ("RSA PRIVATE KEY" or "EC PRIVATE KEY").
std::string traditionalPem(const KeyForm& form);

/// How a made chain differs from a sound one.
struct ChainOptions {
  long deviceNotBeforeDays = -1;   // from now
  long deviceNotAfterDays = 3650;  // from now
  bool flipDeviceSignatureBit = false;
  std::string rootName = "qx test line root";
};

/// A chain of PEM certificates, device then root, for the public half of the
/// form's key (read from its DER with the library's legacy readers), the root
/// self-signed with a P-256 key of its own made once per root name. Throws
/// std::runtime_error when the form's DER does not decode.
std::vector<std::string> chainFor(const KeyForm& form, const ChainOptions& options = {});

/// The root certificate of the chains made under name, as PEM.
std::string rootPem(const std::string& name = "qx test line root");

}  // namespace qx::test

#endif  // QX_TESTS_KEY_FORMS_H_
