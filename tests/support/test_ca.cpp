#include "support/test_ca.hpp"

#include "support/http_client.hpp"

namespace quilltap::testing_support {

TestCa::TestCa(const TempDir& dir) {
  const std::string d = dir.path().string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const auto made = run_command(
      "cd '" + d + "' && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=QuillTap Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>&1 &&"
      " openssl req" +
      ec +
      " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>&1 &&"
      " printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf &&"
      " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile ext.cnf 2>&1");
  ok = made.status == 0;
  output = made.out;
  ca = dir.path() / "ca.pem";
  files = TlsFiles{dir.path() / "server.pem", dir.path() / "server.key"};
}

}  // namespace quilltap::testing_support
