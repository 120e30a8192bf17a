@echo off
echo build v1
