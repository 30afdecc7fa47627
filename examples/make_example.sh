#!/usr/bin/env bash
# Makes examples/keyboxes.xml: two keyboxes with fresh keys made only for this
# example. The keys are test-only and protect nothing. Run from any folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# shellcheck source-path=SCRIPTDIR source=../tests/ca_chain.sh
source "$here/../tests/ca_chain.sh"

make_ca rsa example
make_ca ec example
ids=(qx-example-0001 qx-example-0002)
serial=10
for id in "${ids[@]}"; do
  for alg in rsa ec; do
    make_device "$alg" example "$id-$alg" "$id $alg" $((serial++))
    traditional_pem "$alg" "$id-$alg"
  done
done

indent() { sed 's/^/          /' "$1"; }

emit_key() {  # alg(xml word) file-alg id
  local word=$1 alg=$2 id=$3
  printf '    <Key algorithm="%s">\n' "$word"
  printf '      <PrivateKey format="pem">\n'
  indent "$id-$alg.pem"
  printf '      </PrivateKey>\n'
  printf '      <CertificateChain>\n'
  printf '        <NumberOfCertificates>3</NumberOfCertificates>\n'
  for crt in "$id-$alg.crt" "$alg-inter.crt" "$alg-root.crt"; do
    printf '        <Certificate format="pem">\n'
    indent "$crt"
    printf '        </Certificate>\n'
  done
  printf '      </CertificateChain>\n'
  printf '    </Key>\n'
}

{
  printf '<?xml version="1.0"?>\n'
  printf '<KeyboxFile>\n'
  printf '  <NumberOfKeyboxes>%d</NumberOfKeyboxes>\n' "${#ids[@]}"
  printf '  <!-- An example for qxpacker. Every key and certificate in this file was\n'
  printf '       made for this example by examples/make_example.sh: they are\n'
  printf '       test-only keys and protect nothing. -->\n'
  for id in "${ids[@]}"; do
    printf '  <Keybox DeviceID="%s">\n' "$id"
    emit_key ecdsa ec "$id"
    emit_key rsa rsa "$id"
    printf '  </Keybox>\n'
  done
  printf '</KeyboxFile>\n'
} > "$here/keyboxes.xml"
