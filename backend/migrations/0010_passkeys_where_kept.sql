-- The hosted authentication service keeps sign-in passkeys in auth.webauthn_credentials, not
-- among the second factors of auth.mfa_factors. A person with a passkey there owes the second
-- step after a password sign-in as one with a verified factor does, and mfa_requirement names
-- "webauthn" among their methods, so the application offers the passkey. A project whose
-- authentication service has no passkeys (the table is missing) reads as no passkeys.

create function public.has_passkey(p_user uuid) returns boolean
    language plpgsql stable security definer set search_path = public as $$
declare
    found boolean := false;
begin
    if to_regclass('auth.webauthn_credentials') is not null then
        execute 'select exists (select 1 from auth.webauthn_credentials where user_id = $1)' into found using p_user;
    end if;
    return found;
end
$$;
revoke execute on function public.has_passkey(uuid) from public, anon, authenticated;
comment on function public.has_passkey(uuid) is
    'No second step: part of the test of the second step itself, called by no request role.';

create or replace function public.has_verified_factor(p_user uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select exists (select 1 from auth.mfa_factors where user_id = p_user and status::text = 'verified')
        or public.has_passkey(p_user)
$$;
comment on function public.has_verified_factor(uuid) is
    'No second step: part of the test of the second step itself.';

create or replace function public.mfa_requirement() returns json
    language plpgsql stable security definer set search_path = public as $$
declare
    methods text[];
    demanded boolean;
begin
    if auth.uid() is null then
        raise exception 'Not signed in.' using errcode = '42501';
    end if;
    select coalesce(array_agg(distinct kind order by kind), '{}') into methods
    from (select factor_type::text as kind from auth.mfa_factors
          where user_id = auth.uid() and status::text = 'verified'
          union
          select 'webauthn' where public.has_passkey(auth.uid())) as kinds;
    select coalesce(bool_or(second_step_required), false) into demanded
    from public.profiles where user_id = auth.uid();
    return json_build_object(
        'mfa_required', cardinality(methods) > 0 or demanded,
        'mfa_methods', to_json(methods),
        'mfa_verified', cardinality(methods) > 0 and public.second_step_passed());
end
$$;
comment on function public.mfa_requirement() is
    'No second step: tells the person what the second step asks of them, so it answers before it.';
