#!/usr/bin/env bash
# Makes examples/keyboxes.xml: two keyboxes with fresh keys made only for this
# example. The keys are test-only and protect nothing. Run from any folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
days=36500

# root and intermediate certificate authority of one algorithm
mk_ca() {  # alg keyopt...
  local alg=$1; shift
  openssl genpkey "$@" -out "$alg-root.key" 2>/dev/null
  openssl genpkey "$@" -out "$alg-inter.key" 2>/dev/null
  openssl req -new -x509 -key "$alg-root.key" -subj "/O=qx example/CN=$alg example root" -days $days \
    -addext basicConstraints=critical,CA:TRUE -out "$alg-root.crt"
  openssl req -new -key "$alg-inter.key" -subj "/O=qx example/CN=$alg example intermediate" -out "$alg-inter.csr"
  printf 'basicConstraints=critical,CA:TRUE\n' > ext-ca.cnf
  openssl x509 -req -in "$alg-inter.csr" -CA "$alg-root.crt" -CAkey "$alg-root.key" -set_serial 2 \
    -days $days -extfile ext-ca.cnf -out "$alg-inter.crt" 2>/dev/null
}

# device key (traditional PEM form) and its certificate from the intermediate
mk_device() {  # alg name serial keyopt...
  local alg=$1 name=$2 serial=$3; shift 3
  openssl genpkey "$@" -out "$name-$alg.key" 2>/dev/null
  openssl req -new -key "$name-$alg.key" -subj "/O=qx example/CN=$name $alg" -out "$name-$alg.csr"
  openssl x509 -req -in "$name-$alg.csr" -CA "$alg-inter.crt" -CAkey "$alg-inter.key" -set_serial "$serial" \
    -days $days -out "$name-$alg.crt" 2>/dev/null
  if [ "$alg" = rsa ]; then
    openssl rsa -in "$name-$alg.key" -traditional -out "$name-$alg.pem" 2>/dev/null
  else
    openssl ec -in "$name-$alg.key" -out "$name-$alg.pem" 2>/dev/null
  fi
}

rsa_opts=(-algorithm RSA -pkeyopt rsa_keygen_bits:2048)
ec_opts=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256)
mk_ca rsa "${rsa_opts[@]}"
mk_ca ec "${ec_opts[@]}"
ids=(qx-example-0001 qx-example-0002)
serial=10
for id in "${ids[@]}"; do
  mk_device rsa "$id" $((serial++)) "${rsa_opts[@]}"
  mk_device ec "$id" $((serial++)) "${ec_opts[@]}"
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
