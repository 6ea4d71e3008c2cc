// Validates CycloneDX JSON documents against the schema of the version each
// one declares, with the schemas and validator of the CycloneDX JavaScript
// library (its strict variant where the version has one).
// Usage: node validate.mjs FILE...
// Exits 1 when any document is invalid or older than CycloneDX 1.5.
import { readFile } from 'node:fs/promises'
import { Validation } from '@cyclonedx/cyclonedx-library'

const minimum = [1, 5]
let failed = false
for (const file of process.argv.slice(2)) {
  const text = await readFile(file, 'utf8')
  let doc
  try {
    doc = JSON.parse(text)
  } catch (e) {
    console.log(`FAILED: ${file}: not JSON: ${e.message}`)
    failed = true
    continue
  }
  const version = String(doc.specVersion ?? '')
  const [major, minor] = version.split('.').map(Number)
  if (doc.bomFormat !== 'CycloneDX' || !(major > minimum[0] || (major === minimum[0] && minor >= minimum[1]))) {
    console.log(`FAILED: ${file}: not CycloneDX ${minimum.join('.')} or later (bomFormat ${doc.bomFormat}, specVersion ${version})`)
    failed = true
    continue
  }
  let errors
  try {
    errors = await new Validation.JsonStrictValidator(version).validate(text)
  } catch (e) {
    // The library throws for a version it has no schema for.
    console.log(`FAILED: ${file}: this library has no schema for CycloneDX ${version}: ${e.message}`)
    failed = true
    continue
  }
  if (errors === null) {
    console.log(`valid: ${file} (CycloneDX ${version} JSON)`)
  } else {
    console.log(`FAILED: ${file} is not valid CycloneDX ${version} JSON:`)
    console.log(JSON.stringify(errors, null, 2))
    failed = true
  }
}
process.exit(failed ? 1 : 0)
