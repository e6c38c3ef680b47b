// Reads api/openapi.yaml and checks real answers against it: the status must be one the
// operation lists, the media type one it describes, and the body must validate (JSON Schema
// 2020-12) against the schema given for that status.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import yaml from 'js-yaml';
import { repoRoot } from './service.mjs';

export const descriptionPath = path.join(repoRoot, 'api/openapi.yaml');
export const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// Replaces every local "$ref" by the object it names (the description has no cycles).
function dereference(node, root, seen = []) {
  if (Array.isArray(node)) return node.map((n) => dereference(n, root, seen));
  if (node === null || typeof node !== 'object') return node;
  if (typeof node.$ref === 'string') {
    const ref = node.$ref;
    if (!ref.startsWith('#/')) throw new Error(`only local references are supported: ${ref}`);
    if (seen.includes(ref)) throw new Error(`reference cycle through ${ref}`);
    const target = ref
      .slice(2)
      .split('/')
      .map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'))
      .reduce((obj, key) => {
        if (obj === undefined || !(key in obj)) throw new Error(`unresolved reference ${ref}`);
        return obj[key];
      }, root);
    const { $ref, ...siblings } = node;
    const resolved = dereference(target, root, [...seen, ref]);
    return Object.keys(siblings).length ? { ...resolved, ...dereference(siblings, root, seen) } : resolved;
  }
  return Object.fromEntries(Object.entries(node).map(([k, v]) => [k, dereference(v, root, seen)]));
}

export function loadDescription() {
  const raw = yaml.load(readFileSync(descriptionPath, 'utf8'));
  return { raw, doc: dereference(raw, raw) };
}

function makeAjv() {
  // strictTypes is off: a branch of allOf that only narrows members need not repeat the type.
  const ajv = new Ajv2020({ strict: true, strictTypes: false, allErrors: true });
  addFormats(ajv);
  // OpenAPI's own annotations inside schemas.
  ajv.addVocabulary(['example', 'xml']);
  ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isSafeInteger(n) });
  return ajv;
}

function templateToRegExp(template) {
  const escaped = template.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\\\{[^}]+\\\}/g, '[^/]+');
  return new RegExp(`^${escaped}$`);
}

export class Description {
  constructor() {
    const { raw, doc } = loadDescription();
    this.raw = raw;
    this.doc = doc;
    this.ajv = makeAjv();
    this.validators = new Map();
    this.paths = Object.keys(doc.paths).map((template) => ({ template, re: templateToRegExp(template) }));
  }

  // Every (method, path) operation and the statuses it lists.
  operations() {
    const ops = [];
    for (const [template, item] of Object.entries(this.doc.paths)) {
      for (const method of METHODS) {
        if (item[method]) ops.push({ key: `${method.toUpperCase()} ${template}`, statuses: Object.keys(item[method].responses) });
      }
    }
    return ops;
  }

  // The operation a concrete request reaches, or null when the description has none for it.
  operationFor(method, requestPath) {
    const pathname = requestPath.split('?')[0];
    for (const { template, re } of this.paths) {
      if (re.test(pathname)) {
        const op = this.doc.paths[template][method.toLowerCase()];
        return op ? { key: `${method.toUpperCase()} ${template}`, op } : null;
      }
    }
    return null;
  }

  validator(schema) {
    let v = this.validators.get(schema);
    if (!v) {
      v = this.ajv.compile(schema);
      this.validators.set(schema, v);
    }
    return v;
  }

  // Problems (empty when none) of one answer measured against a set of described responses.
  checkAgainst(responses, where, answer) {
    const status = String(answer.status);
    const described = responses[status];
    if (!described) {
      return [`${where} answered ${status}, which the description does not list (it lists ${Object.keys(responses).join(', ')})`];
    }
    const problems = [];
    const content = described.content;
    const mediaType = (answer.headers['content-type'] ?? '').split(';')[0].trim();
    if (!content) {
      if (answer.text !== '') problems.push(`${where} ${status}: described without a body, but a body came: ${answer.text}`);
      if (mediaType) problems.push(`${where} ${status}: described without a body, but Content-Type is ${mediaType}`);
      return problems;
    }
    const media = content[mediaType];
    if (!media) {
      return [`${where} ${status}: Content-Type "${answer.headers['content-type']}" is not described (described: ${Object.keys(content).join(', ')})`];
    }
    let value = answer.text;
    if (mediaType === 'application/json') {
      if (!answer.text.endsWith('\n') || answer.text.endsWith('\n\n')) {
        problems.push(`${where} ${status}: a JSON answer must end with exactly one line feed: ${JSON.stringify(answer.text)}`);
      }
      try {
        value = JSON.parse(answer.text);
      } catch (err) {
        return [...problems, `${where} ${status}: the body is not JSON (${err.message}): ${answer.text}`];
      }
    }
    const validate = this.validator(media.schema);
    if (!validate(value)) {
      problems.push(`${where} ${status}: the body does not match the described schema: ${this.ajv.errorsText(validate.errors)}; body: ${answer.text}`);
    }
    for (const [name, header] of Object.entries(described.headers ?? {})) {
      const got = answer.headers[name.toLowerCase()];
      if (got === undefined && header.required) {
        problems.push(`${where} ${status}: the required header ${name} is missing`);
      }
      if (got !== undefined && header.schema && !this.validator(header.schema)(got)) {
        problems.push(`${where} ${status}: header ${name}: ${JSON.stringify(got)} does not match its described schema`);
      }
    }
    return problems;
  }

  // Problems of an answer to `method requestPath`: the operation must exist and list the answer.
  check(method, requestPath, answer) {
    const found = this.operationFor(method, requestPath);
    if (!found) return [`${method} ${requestPath}: no such operation in the description`];
    return this.checkAgainst(found.op.responses, found.key, answer);
  }

  // Problems of an answer to a request that is no operation (the 401/404 rule).
  checkUnrouted(method, requestPath, answer) {
    if (this.operationFor(method, requestPath)) {
      return [`${method} ${requestPath} is a described operation, not an unrouted request`];
    }
    return this.checkAgainst(this.doc['x-unrouted-requests'].responses, `unrouted ${method} ${requestPath}`, answer);
  }
}
