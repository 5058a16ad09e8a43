// Checks an agent's arguments against an action's input schema before anything runs.
// Every failure names where it is: "{path}.{member}", the path starting at "arguments"
// and growing by ".member" for nested objects and "[i]" for list elements.
import type { JsonSchema } from './uiActions';

function typeOf(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  if (typeof v === 'number') return Number.isInteger(v) ? 'integer' : 'number';
  return typeof v;
}

function matchesType(v: unknown, type: NonNullable<JsonSchema['type']>): boolean {
  const t = typeOf(v);
  if (type === 'number') return t === 'number' || t === 'integer';
  return t === type;
}

/** The first failure of `value` (at `where`, e.g. "arguments.port") against `schema`, or null. */
function checkValue(value: unknown, schema: JsonSchema, where: string): string | null {
  if (schema.anyOf) {
    let first: string | null = null;
    for (const alt of schema.anyOf) {
      const e = checkValue(value, alt, where);
      if (e === null) return null;
      first ??= e;
    }
    // An optional member given a value of the wrong kind: report it against the
    // non-null alternative, which is the one the agent meant.
    const meant = schema.anyOf.find((a) => a.type !== 'null');
    return meant ? checkValue(value, meant, where) : first;
  }
  if (schema.type && !matchesType(value, schema.type)) return `Invalid type ${where}: expected ${schema.type}`;
  if (schema.enum && !schema.enum.some((e) => e === value)) return `Invalid value ${where}: expected one of ${schema.enum.join(', ')}`;
  if (typeof value === 'number') {
    if (schema.minimum !== undefined && value < schema.minimum) return `Out of range ${where}: minimum ${schema.minimum}`;
    if (schema.maximum !== undefined && value > schema.maximum) return `Out of range ${where}: maximum ${schema.maximum}`;
  }
  if (typeof value === 'string') {
    const length = [...value].length;
    if (schema.minLength !== undefined && length < schema.minLength) return `Too short ${where}: at least ${schema.minLength} characters`;
    if (schema.maxLength !== undefined && length > schema.maxLength) return `Too long ${where}: at most ${schema.maxLength} characters`;
  }
  if (Array.isArray(value)) {
    if (schema.minItems !== undefined && value.length < schema.minItems) return `Too few items ${where}: at least ${schema.minItems}`;
    if (schema.maxItems !== undefined && value.length > schema.maxItems) return `Too many items ${where}: at most ${schema.maxItems}`;
    if (schema.uniqueItems && new Set(value.map((v) => JSON.stringify(v))).size !== value.length) return `Duplicate items ${where}`;
    for (let i = 0; i < value.length; i++) {
      const itemSchema = schema.prefixItems?.[i] ?? schema.items;
      if (!itemSchema) continue;
      const e = checkValue(value[i], itemSchema, `${where}[${i}]`);
      if (e) return e;
    }
  }
  if (typeOf(value) === 'object' && (schema.properties || schema.additionalProperties !== undefined)) {
    return checkObject(value as Record<string, unknown>, schema, where);
  }
  return null;
}

function checkObject(obj: Record<string, unknown>, schema: JsonSchema, where: string): string | null {
  const props = schema.properties ?? {};
  for (const name of schema.required ?? []) {
    if (!Object.prototype.hasOwnProperty.call(obj, name) || obj[name] === undefined) return `Missing ${where}.${name}`;
  }
  for (const [name, v] of Object.entries(obj)) {
    const own = Object.prototype.hasOwnProperty.call(props, name) ? props[name] : undefined;
    if (own) {
      const e = checkValue(v, own, `${where}.${name}`);
      if (e) return e;
    } else if (typeof schema.additionalProperties === 'object') {
      const e = checkValue(v, schema.additionalProperties, `${where}.${name}`);
      if (e) return e;
    } else if (schema.additionalProperties === false) {
      return `Unknown ${where}.${name}`;
    }
  }
  return null;
}

/** The first failure of an action's arguments against its input schema, or null. */
export function checkArguments(args: unknown, schema: JsonSchema): string | null {
  if (typeOf(args) !== 'object') return 'Invalid type arguments: expected object';
  return checkObject(args as Record<string, unknown>, schema, 'arguments');
}
