#!/bin/sh
# Rebuilds the documents of this folder. Needs LibreOffice (Writer and Impress) and
# python3-docx; the tests read only the files this writes, so neither is needed to run them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

/usr/bin/python3 - <<'PY'
import docx
d = docx.Document()
d.add_paragraph("보고서 제목: 서버 점검")
p = d.add_paragraph()
p.add_run("Hel")
p.add_run("lo")
d.add_paragraph("A & B")
d.save("korean.docx")

d = docx.Document()
d.add_paragraph("첫 쪽: 디스크 사용량 점검")
d.add_page_break()
d.add_paragraph("둘째 쪽: 메모리 점검")
d.save("two_pages.docx")
PY

cat > slides.fodp <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body>
  <office:presentation>
   <draw:page draw:name="page1">
    <draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>첫 번째 슬라이드</text:p></draw:text-box></draw:frame>
   </draw:page>
   <draw:page draw:name="page2"/>
   <draw:page draw:name="page3">
    <draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>세 번째 슬라이드</text:p></draw:text-box></draw:frame>
   </draw:page>
  </office:presentation>
 </office:body>
</office:document>
XML

soffice --headless --convert-to pptx slides.fodp >/dev/null
soffice --headless --convert-to pdf two_pages.docx >/dev/null
mkdir locked
soffice --headless --convert-to \
  'pdf:writer_pdf_Export:{"EncryptFile":{"type":"boolean","value":"true"},"DocumentOpenPassword":{"type":"string","value":"secret"}}' \
  --outdir locked two_pages.docx >/dev/null

# No tool here writes Hangul documents: the archive is laid out as Hangul Office lays
# out its own (the stored mimetype first, the sections under Contents/).
/usr/bin/python3 - <<'PY'
import zipfile
sec = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
       '<hs:sec xmlns:hs="http://www.hancom.co.kr/hwpml/2011/section" '
       'xmlns:hp="http://www.hancom.co.kr/hwpml/2011/paragraph">'
       '<hp:p id="0" paraPrIDRef="0" styleIDRef="0"><hp:run charPrIDRef="0"><hp:t>{}</hp:t></hp:run></hp:p>'
       '</hs:sec>')
with zipfile.ZipFile("sections.hwpx", "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/hwp+zip", zipfile.ZIP_STORED)
    z.writestr("version.xml", '<?xml version="1.0" encoding="UTF-8"?><hv:HCFVersion xmlns:hv="http://www.hancom.co.kr/hwpml/2011/version" tagetApplication="WORDPROCESSOR" major="5" minor="1"/>', zipfile.ZIP_DEFLATED)
    z.writestr("Contents/header.xml", '<?xml version="1.0" encoding="UTF-8"?><hh:head xmlns:hh="http://www.hancom.co.kr/hwpml/2011/head" version="1.4" secCnt="2"/>', zipfile.ZIP_DEFLATED)
    z.writestr("Contents/section0.xml", sec.replace("{}", "첫째 구역: 장애 보고"), zipfile.ZIP_DEFLATED)
    z.writestr("Contents/section1.xml", sec.replace("{}", "둘째 구역: 조치 내역"), zipfile.ZIP_DEFLATED)
    z.writestr("META-INF/container.xml", '<?xml version="1.0" encoding="UTF-8"?><ocf:container xmlns:ocf="urn:oasis:names:tc:opendocument:xmlns:container"><ocf:rootfiles><ocf:rootfile full-path="Contents/content.hpf" media-type="application/hwpml-package+xml"/></ocf:rootfiles></ocf:container>', zipfile.ZIP_DEFLATED)
PY

cp korean.docx slides.pptx two_pages.pdf sections.hwpx "$here/"
cp locked/two_pages.pdf "$here/locked.pdf"
